// The shell's task and share commands over a running engine: a task number is the number
// the task table prints, the commands act on that task, and an unknown number does nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/shell_interpreter.h"
#include "content/seed_format.h"
#include "content/seed_info.h"
#include "content/task_url.h"
#include "node/client_peer.h"
#include "runtime/console_sink.h"
#include "runtime/tee_path.h"
#include "runtime/timer_service.h"
#include "share/share_file_mng.h"
#include "support/temp_dir.h"
#include "swarm/download_manager.h"
#include "tovrek/tovrek.h"

using tovrek::api::CEngine;
using tovrek::api::CShellSession;

namespace {

class Captured : public tovrek::api::IShellOutput {
 public:
  void Write(tovrek::ConsoleStream, std::string_view text) override { text_.append(text); }
  std::string Take() { return std::exchange(text_, {}); }

 private:
  std::string text_;
};

// A game directory holding the seed of one small file; its task URL.
std::string MakeGame(const std::filesystem::path& dir, uint32_t gameId, TaskUrl* out) {
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(1024);
  seed->SetGameId(gameId);
  seed->AddFile("data.bin", 100, 0);
  const uint8_t blockHash[20] = {1};
  seed->SetBlkHash(0, blockHash);
  std::vector<uint8_t> bytes;
  if (seed->GenSeed(&bytes, true) != 0) return "";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kSeedStateFile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
  out->name = "g" + std::to_string(gameId);
  out->total = seed->GetTotalSize();
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), out->hash);
  out->game_id = gameId;
  return BuildTaskUrl(*out);
}

// The task thread restores the folder after Start returns; waits, bounded, for it to get
// to downloading.
bool ReachesDownloading(P2PTaskHandle h) {
  for (int i = 0; i < 500; ++i) {
    if (P2PGetStatus(h) == TOVREK_TASK_DOWNLOAD_ING) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

class ShellTaskCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    tee_reset_program_dir();
    // No timer fires: the task's state changes only through the commands under test.
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kManual);
    // Client id 1: no default trackers or name servers, so nothing leaves the machine.
    ASSERT_TRUE(P2PInit("shell", port_, 1, 0, 0, nullptr, 0));
  }
  void TearDown() override {
    P2PClose();
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kPeriodic);
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  int32_t Run(const std::string& line) { return session_.Execute(line); }
  int32_t TaskNumber(const std::string& url) {
    auto life = CEngine::Instance().Enter();
    auto task = life && life->DownloadManager() ? life->DownloadManager()->FindTaskByUrl(url) : nullptr;
    return task ? task->GetTaskId() : -1;
  }

  uint16_t port_ = static_cast<uint16_t>(45000 + (getpid() % 500) * 30 + 7);
  tovrek::test::TempDir home_;
  Captured out_;
  CShellSession session_{&out_};
};

TEST_F(ShellTaskCommandsTest, TaskCommandsActOnTheNumberedTaskAndUnknownNumbersDoNothing) {
  TaskUrl url;
  const std::filesystem::path dir = std::filesystem::path(home_.str()) / "alpha";
  const std::string text = MakeGame(dir, 31, &url);
  ASSERT_FALSE(text.empty());
  P2PTaskHandle h = P2PNewTask(text.c_str(), dir.c_str(), 1);
  ASSERT_NE(h, nullptr);
  const int32_t n = TaskNumber(text);
  ASSERT_NE(n, -1);
  const std::string num = std::to_string(n);
  ASSERT_TRUE(ReachesDownloading(h));

  // The task table shows the number the commands take.
  EXPECT_EQ(Run("all"), 0);
  std::string shown = out_.Take();
  EXPECT_NE(shown.find("RUNNING TAKS"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[" + num + "] 31-"), std::string::npos) << shown;

  // An unknown number leaves the task alone and prints nothing.
  for (const char* line : {"pause 99999", "stop 99999", "del 99999 yes", "speed 99999", "seed 99999", "c 99999",
                           "get_peer 99999", "pause", "del -1 yes"}) {
    EXPECT_EQ(Run(line), 0) << line;
    EXPECT_EQ(out_.Take(), "") << line;
  }
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_DOWNLOAD_ING);
  EXPECT_TRUE(std::filesystem::exists(dir));

  EXPECT_EQ(Run("pause " + num), 0);
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_PAUSE);
  EXPECT_EQ(Run("start " + num), 0);
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_DOWNLOAD_ING);

  EXPECT_EQ(Run("speed " + num), 0);
  shown = out_.Take();
  // The restarted task's thread may still be printing its start-up lines meanwhile.
  EXPECT_NE(shown.find("Curr Down Speed:0 UpSpeed:0 Finished:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TotalLen:"), std::string::npos) << shown;

  EXPECT_EQ(Run("seed " + num), 0);
  shown = out_.Take();
  EXPECT_NE(shown.find("data.bin"), std::string::npos) << shown;

  EXPECT_EQ(Run("c " + num), 0);
  shown = out_.Take();
  // The one block's hash in the seed is made up, so the restored bitmap has it missing.
  EXPECT_NE(shown.find("First Slot Num:0 winsize:1"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 2), "0\n") << shown;

  // del keeps the folder; "yes" deletes it with the task.
  EXPECT_EQ(Run("del " + num), 0);
  EXPECT_EQ(P2PGetStatus(h), TOVREK_TASK_UNKNOWN);
  EXPECT_TRUE(std::filesystem::exists(dir / kSeedStateFile));

  P2PTaskHandle again = P2PNewTask(text.c_str(), dir.c_str(), 0);
  ASSERT_NE(again, nullptr);
  const int32_t m = TaskNumber(text);
  ASSERT_NE(m, -1);
  EXPECT_EQ(Run("del " + std::to_string(m) + " yes"), 0);
  EXPECT_EQ(P2PGetStatus(again), TOVREK_TASK_UNKNOWN);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(ShellTaskCommandsTest, DelShareStopsSharingTheGameAndRejectsABadHash) {
  TaskUrl url;
  const std::filesystem::path dir = std::filesystem::path(home_.str()) / "shared";
  const std::string text = MakeGame(dir, 32, &url);
  ASSERT_EQ(P2PAddShareFile(text.c_str(), dir.c_str()), 0);
  auto life = CEngine::Instance().Enter();
  ASSERT_TRUE(life && life->ShareManager());
  ASSERT_EQ(life->ShareManager()->ShareCount(), 1u);

  const std::string hash = Hex(url.hash, 20);
  std::string other = hash;
  other[0] = other[0] == '0' ? '1' : '0';
  for (const std::string& bad : {std::string("xyz"), hash.substr(0, 39), "g" + hash.substr(1)}) {
    EXPECT_EQ(Run("del_share " + bad), 0) << bad;
    EXPECT_EQ(out_.Take(), "GAME HASH ERROR\n") << bad;
  }
  EXPECT_EQ(Run("del_share " + other), 0);
  EXPECT_EQ(life->ShareManager()->ShareCount(), 1u) << "another game's hash";

  EXPECT_EQ(Run("del_share " + hash), 0);
  EXPECT_EQ(life->ShareManager()->ShareCount(), 0u);
}

}  // namespace

namespace {

// Waits, bounded, for `pred`.
template <class Pred>
bool Within(std::chrono::milliseconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// get_peer asks the trackers at once: no timer runs here, yet the node's tracker (its own
// embedded one, so nothing leaves the machine) sees the task's join within a second.
TEST_F(ShellTaskCommandsTest, GetPeerMakesTheTrackerSeeAJoinWithinASecond) {
  auto life = CEngine::Instance().Enter();
  ASSERT_TRUE(life && life->Tracker());
  ASSERT_EQ(P2PSetTracker("127.0.0.1", life->Node()->GetPriUdpPort()), 0);
  // The node registers on its timers; they tick only here.
  ASSERT_TRUE(Within(std::chrono::seconds(5), [&] {
    life->Timers().Tick(5);
    return life->Node()->GetRegState() == CSysPeer::e_peer_reg_success;
  }));

  TaskUrl url;
  const std::filesystem::path dir = std::filesystem::path(home_.str()) / "joiner";
  const std::string text = MakeGame(dir, 33, &url);
  P2PTaskHandle h = P2PNewTask(text.c_str(), dir.c_str(), 1);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ReachesDownloading(h));
  // What the task sends on its own at start has arrived once the count stands still.
  uint64_t handled = life->Tracker()->Handled();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t now = life->Tracker()->Handled();
    if (now == handled && i >= 4) break;
    handled = now;
  }

  EXPECT_EQ(Run("get_peer " + std::to_string(TaskNumber(text))), 0);
  EXPECT_NE(out_.Take().find("asks its trackers for peers now"), std::string::npos);
  EXPECT_TRUE(Within(std::chrono::seconds(1), [&] { return life->Tracker()->Handled() > handled; }));
}
