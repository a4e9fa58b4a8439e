// P2PClose while every thread of the engine is busy: a download task running, a shared
// game being pushed to another node (its block sender streaming), a push from another node
// being pulled in (the sync worker copying), host callbacks on their way. Twenty times in
// one process: every close finishes in its bound and every thread of the life is gone
// afterwards. Run under the asan and tsan presets too, where a thread freed under or a
// race on shutdown shows as a report.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "runtime/tee_path.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"
#include "tovrek/tovrek.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using tovrek::test::ChildProcess;
using tovrek::test::RunCommand;
using tovrek::test::TempDir;

const char* const kNodeIp = "127.0.0.71";   // the engine of this process
const char* const kPusherIp = "127.0.0.73";  // pushes a game to it
const char* const kTargetIps[2] = {"127.0.0.74", "127.0.0.75"};  // it pushes to them
constexpr int kRounds = 20;

uint16_t BasePort() { return static_cast<uint16_t>(40000 + (getpid() % 300) * 60); }

void MakeGame(const fs::path& dir, uint32_t seed) {
  fs::create_directories(dir / "data");
  // More than the sender's read-ahead (10 MiB), so its disk thread is still at work too.
  for (int f = 0; f < 4; ++f) {
    std::string bytes(4 * 1024 * 1024 + 777 * f, '\0');
    uint32_t x = seed * 2654435761u + static_cast<uint32_t>(f);
    for (char& c : bytes) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    std::ofstream(dir / "data" / ("part" + std::to_string(f) + ".pak"), std::ios::binary) << bytes;
  }
}

struct Game {
  std::string url;
  uint32_t id = 0;
  uint8_t hash[20] = {};
};

// Seeds a folder with the command and takes its task URL ("TOV://name&size&HASH=id,...").
bool SeedGame(const fs::path& dir, uint32_t id, Game* out) {
  std::string output;
  if (RunCommand({TOVREK_BIN, "seed", dir.string(), "--id", std::to_string(id), "--block-size", "64"}, &output) != 0) {
    return false;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TOV://", 0) != 0) continue;
    out->url = line;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq < 40) return false;
    const std::string hex = line.substr(eq - 40, 40);
    for (int i = 0; i < 20; ++i) out->hash[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    out->id = id;
    return true;
  }
  return false;
}

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      names.insert(name);
    }
    closedir(d);
  }
  return names;
}

std::string Joined(const std::multiset<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

bool WaitForThreads(const std::vector<std::string>& wanted, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto names = ThreadNames();
    bool all = true;
    for (const std::string& w : wanted) {
      bool found = false;
      for (const std::string& n : names) found = found || n.rfind(w, 0) == 0;
      all = all && found;
    }
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::atomic<int> g_callbacks{0};
int32_t CountingCallback(uint32_t, void*, int32_t, int32_t) {
  g_callbacks.fetch_add(1);
  return 0;
}

class ShutdownUnderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeGame(dir_.path() / "shared", 1);
    MakeGame(dir_.path() / "pushed-in", 2);
    ASSERT_TRUE(SeedGame(dir_.path() / "shared", 301, &shared_));
    ASSERT_TRUE(SeedGame(dir_.path() / "pushed-in", 302, &pushedIn_));
    fs::create_directories(dir_.path() / "node-root");
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    setenv("TOVREK_LOCK_IP", kNodeIp, 1);
    setenv("TOVREK_SYNC_TRUST", kPusherIp, 1);
    setenv("TOVREK_SYNC_ROOT", (dir_.path() / "node-root").c_str(), 1);
    tee_reset_program_dir();
    for (int t = 0; t < 2; ++t) {
      fs::create_directories(dir_.path() / ("target-root" + std::to_string(t)));
      ASSERT_TRUE(targets_[t].Start({TOVREK_BIN, "node", "--port", std::to_string(BasePort() + 30 + t * 3), "--home",
                                     targetHomes_[t].str(), "--lock-ip", kTargetIps[t], "--trust", kNodeIp,
                                     "--sync-root", (dir_.path() / ("target-root" + std::to_string(t))).string()}));
      ASSERT_TRUE(targets_[t].WaitForOutput("node ready", 20s)) << targets_[t].output();
      targetTcp_[t] = TcpPortOf(targets_[t].output());
      ASSERT_NE(targetTcp_[t], 0);
    }
  }
  void TearDown() override {
    P2PClose();
    for (auto& t : targets_) t.Stop(SIGTERM, 10s);
    for (const char* v : {"TOVREK_SYNC_ROOT", "TOVREK_SYNC_TRUST", "TOVREK_LOCK_IP", "TOVREK_HOME"}) unsetenv(v);
    tee_reset_program_dir();
  }
  static uint16_t TcpPortOf(const std::string& output) {
    const size_t at = output.find("tcp port ");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(output.c_str() + at + 9));
  }

  TempDir dir_, home_;
  TempDir targetHomes_[2];
  ChildProcess targets_[2];
  uint16_t targetTcp_[2] = {};
  Game shared_, pushedIn_;
};

TEST_F(ShutdownUnderLoadTest, CloseWhileEveryThreadIsBusyEndsThemAll) {
  const int before = tovrek::test::CountThreads();
  const uint16_t port = BasePort();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(P2PInit("load", port, 1, 0, 0, &CountingCallback, 0));
    ASSERT_EQ(P2PAddShareFile(shared_.url.c_str(), (dir_.path() / "shared").c_str()), 0);

    // Pushed in from another node, paced so the copy is still running at the close.
    TempDir pusherHome;
    ChildProcess pusher;
    ASSERT_TRUE(pusher.Start({TOVREK_BIN, "push", (dir_.path() / "pushed-in").string(), "--to",
                              std::string(kNodeIp) + ":" + std::to_string(port + 10), "--path",
                              (dir_.path() / "node-root" / ("in" + std::to_string(round))).string(), "--port", std::to_string(port + 50), "--home",
                              pusherHome.str(), "--lock-ip", kPusherIp, "--limit", "256", "--timeout", "60"}));
    // Pushed out to a target, paced the same way (the targets take turns: one that just
    // lost its source waits a little before it takes the next order).
    const int t = round % 2;
    const std::string out = (dir_.path() / ("target-root" + std::to_string(t)) / ("out" + std::to_string(round))).string();
    EXPECT_EQ(P2PSyncGameTo(kTargetIps[t], targetTcp_[t], shared_.id, shared_.hash, out.c_str(), 256 * 1024, round),
              1);
    // A download of the game the pusher shares, which also serves its seed.
    ASSERT_EQ(P2PSetNameServer(kPusherIp, static_cast<uint16_t>(port + 70)), 0);
    fs::create_directories(dir_.path() / "downloads");
    EXPECT_NE(P2PNewTask(pushedIn_.url.c_str(), (dir_.path() / "downloads" / std::to_string(round)).c_str(), 1),
              nullptr);

    EXPECT_TRUE(WaitForThreads({"node", "share", "callbacks", "dl-", "disk-", "sync-rx", "sync-tx", "sync-rd"}, 15s))
        << "every kind of thread was running before the close; running: " << Joined(ThreadNames())
        << "\npusher said:\n" << pusher.output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(P2PClose(), 0) << "the close finished within its bound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5500ms);
    pusher.Stop(SIGTERM, 10s);

    // Every thread of the life is gone (a new life would otherwise be refused, too).
    int now = tovrek::test::CountThreads();
    for (int i = 0; i < 100 && now > before; ++i) {
      std::this_thread::sleep_for(20ms);
      now = tovrek::test::CountThreads();
    }
    EXPECT_EQ(now, before) << "left behind after round " << round;
    if (HasFailure()) break;
  }
  EXPECT_GT(g_callbacks.load(), 0) << "the host heard from the engine along the way";
}

}  // namespace
