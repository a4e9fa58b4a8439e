// P2PInit and P2PClose in one process: a second start-up while a node runs is refused, the
// default trackers come from the settings file, every life gets working timers and leaves
// no thread and no descriptor behind, P2PClose from inside a host callback fails fast, and
// a node task that overran its stop bound is not freed under its thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_count.h"
#include "api/engine.h"
#include "node/client_peer.h"
#include "runtime/console_sink.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

using namespace std::chrono_literals;
using tovrek::api::CEngine;

namespace {

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Both figures read alike before and after: the directory handle of the count is open
// while the count runs.
int Threads() { return tovrek::test::CountThreads(); }
int Descriptors() { return CountEntries("/proc/self/fd"); }

CClientPeer* Node() {
  auto life = CEngine::Instance().Enter();
  return life ? life->Node() : nullptr;
}

class NodeLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
    tee_reset_program_dir();
    // The timers of every life advance only when a test ticks them.
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kManual);
  }
  void TearDown() override {
    P2PClose();
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kPeriodic);
    tovrek::ConsoleSetWriter(nullptr);
    tovrek::ConsoleSetOpen(false);
    unsetenv("TOVREK_LOCK_IP");
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  uint16_t port_ = static_cast<uint16_t>(30000 + (getpid() % 500) * 30);
  tovrek::test::TempDir home_;
};

TEST_F(NodeLifecycleTest, CloseWithoutANodeAndASecondInitAreHarmless) {
  EXPECT_EQ(P2PClose(), 0);
  EXPECT_EQ(P2PSetSpeedLimit(1, 1), -1);
  EXPECT_EQ(P2PSetTracker("127.0.0.1", 7000), -1);
  EXPECT_EQ(P2PGetClientType(), 0);
  EXPECT_EQ(P2PSyncGameFrom("127.0.0.1", 7000, 1, nullptr, "/tmp", 0), 0) << "no node: 0";
  EXPECT_FALSE(P2PInit("bad port", 65530, 0, 0, 0, nullptr, 0));

  ASSERT_TRUE(P2PInit("first", port_, 0, 0, 0, nullptr, 0));
  CClientPeer* first = Node();
  EXPECT_FALSE(P2PInit("second", static_cast<uint16_t>(port_ + 1), 0, 0, 0, nullptr, 0));
  EXPECT_EQ(Node(), first) << "the running node is left alone";

  EXPECT_EQ(P2PSetClientType(5), 5);
  EXPECT_EQ(P2PGetClientType(), 5);
  EXPECT_EQ(P2PSetTracker("127.0.0.1", 7000), 0);
  EXPECT_EQ(P2PSetTracker("no.such.host.invalid", 7000), -1);
  EXPECT_EQ(P2PSetNameServer("127.0.0.1", 8080), 0);
  EXPECT_EQ(P2PSetNameServer("no.such.host.invalid", 8080), -1);
  EXPECT_EQ(P2PModifyLisen(3, nullptr, 0, false), -1);
  EXPECT_EQ(P2PModifyLisen(2, "127.0.0.1", static_cast<uint16_t>(port_ + 5), true), 0);
  EXPECT_EQ(P2PSyncGameFrom("127.0.0.1", 7000, 1, nullptr, "/tmp", 0), 0) << "no callback to report to";
  EXPECT_EQ(P2PClose(), 0);
  EXPECT_EQ(Node(), nullptr);
}

TEST_F(NodeLifecycleTest, DefaultTrackersComeFromTheSettingsFileUnlessBitZeroOfTheIdIsSet) {
  tovrek::test::WriteFile(home_ / "sync_config.ini", "[Servers]\nTracker1=127.0.0.11\nTracker2=127.0.0.12\n");
  const struct {
    uint64_t clientId;
    std::vector<std::string> trackers;
  } cases[] = {
      {0x10, {"127.0.0.11:7000", "127.0.0.12:7000", "127.0.0.11:7001", "127.0.0.12:7001", "127.0.0.11:7002",
              "127.0.0.12:7002"}},
      {0x11, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(P2PInit("defaults", port_, c.clientId, 0, 0, nullptr, 0));
    std::vector<std::string> got;
    for (const CInetAddr& t : Node()->Trackers()) got.push_back(t.ToString());
    EXPECT_EQ(got, c.trackers) << "client id " << c.clientId;
    ASSERT_EQ(P2PClose(), 0);
  }
}

// A shutdown used to leave the timer service stopped for good, so the next life's timers
// never fired; and a node that noticed built a second service of its own.
TEST_F(NodeLifecycleTest, TimersFireInEveryLifeAndNothingIsLeftBehind) {
  const int threads = Threads(), fds = Descriptors();
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_TRUE(P2PInit("cycle", port_, 0, 0, 0, nullptr, 0)) << "cycle " << cycle;
    ASSERT_EQ(P2PSetSpeedLimit(0, 5000), 0);
    auto life = CEngine::Instance().Enter();
    ASSERT_TRUE(life);
    // One 200 ms tick of the life's own service runs the limiter timer, which refills the
    // budget to a fifth of the upload limit.
    ASSERT_EQ(life->Timers().Tick(1), 0);
    EXPECT_EQ(life->Node()->Limiter().GetUploadBudget(), 1000u) << "no timers in cycle " << cycle;
    EXPECT_EQ(&life->Node()->TimerService(), &life->Timers()) << "the node runs on the engine's service";
    life.reset();

    ASSERT_EQ(P2PClose(), 0);
    EXPECT_EQ(Threads(), threads) << "cycle " << cycle;
    EXPECT_EQ(Descriptors(), fds) << "cycle " << cycle;
  }
}

std::atomic<int32_t> g_closeFromCallback{1};

int32_t CloseInsideCallback(uint32_t, void*, int32_t, int32_t) {
  g_closeFromCallback.store(P2PClose());
  return 0;
}

TEST_F(NodeLifecycleTest, CloseFromInsideAHostCallbackFailsFastAndLeavesTheNodeRunning) {
  ASSERT_TRUE(P2PInit("callback", port_, 0, 0, 0, &CloseInsideCallback, 0));
  // A source address the receiver refuses before it talks to anyone (-6).
  EXPECT_EQ(P2PSyncGameFrom("not-an-ip", 7000, 1, nullptr, "/tmp", 0), -6);
  const auto start = std::chrono::steady_clock::now();
  Node()->NotifyHost(CMD_SYNC_TO_OK, nullptr, 0, 1);
  for (int i = 0; i < 500 && g_closeFromCallback.load() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_closeFromCallback.load(), CEngine::kCloseRefused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "refused at once, not after a wait";
  EXPECT_NE(Node(), nullptr);
  EXPECT_EQ(P2PClose(), 0) << "outside the callback the close goes ahead";
}

// The console of a host stays quiet unless it asks for it (or a lock IP is set).
TEST_F(NodeLifecycleTest, ConsoleOpensOnlyOnRequestOrWithALockIpFile) {
  std::mutex mutex;
  std::string seen;
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.append(text);
  });
  auto take = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(seen, std::string());
  };

  unsetenv("TOVREK_LOCK_IP");
  tovrek::ConsoleSetOpen(false);
  ASSERT_TRUE(P2PInit("quiet", port_, 1, 0, 0, nullptr, 0));
  ASSERT_EQ(P2PClose(), 0);
  EXPECT_EQ(take(), "");

  EXPECT_NE(P2POpenDbg(), 0);
  EXPECT_NE(take().find("P2POpenDbg---->"), std::string::npos);
  EXPECT_EQ(P2PCloseDbg(), 1);
  EXPECT_EQ(P2PCloseDbg(), 0) << "already closed";
  take();
  P2PSetSpeedLimit(1, 1);
  EXPECT_EQ(take(), "");

  // The variable (what `tovrek --lock-ip` sets) only picks the address.
  setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
  ASSERT_TRUE(P2PInit("locked", port_, 1, 0, 0, nullptr, 0));
  EXPECT_EQ(take(), "");
  EXPECT_FALSE(tovrek::ConsoleIsOpen());
  EXPECT_EQ(P2PClose(), 0);

  // The lock-IP file marks a machine being looked after: its console comes up.
  unsetenv("TOVREK_LOCK_IP");
  tovrek::test::WriteFile(home_ / "lock_ip.txt", "127.0.0.1\n");
  ASSERT_TRUE(P2PInit("locked", port_, 1, 0, 0, nullptr, 0));
  EXPECT_NE(take().find("LOCK IP 127.0.0.1, len=9."), std::string::npos);
  EXPECT_TRUE(tovrek::ConsoleIsOpen());
  EXPECT_EQ(P2PClose(), 0);
  tovrek::ConsoleSetWriter(nullptr);  // the capture lives on this stack
}

// A library host keeps the engine's behaviour for a taken port: the listener moves on to
// the next free one and the node's own record names the port it got. (The `tovrek`
// commands refuse a taken port before they start the engine.)
TEST_F(NodeLifecycleTest, ATakenPortMovesTheListenerAndThePrivatePortFollows) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_ + 10));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_TRUE(P2PInit("moved", port_, 1, 0, 0, nullptr, 0));
  CClientPeer* node = Node();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->OwnRecord().priTcpPort, port_ + 11);
  EXPECT_EQ(P2PClose(), 0);
  ::close(blocker);
}

// The node task is stuck in a long body call while the engine shuts down: the shutdown
// gives up on it after its bounds, and the node that body still uses must stay alive.
struct Stuck {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false, done = false;
  CClientPeer* node = nullptr;
  uint16_t typeSeen = 0;
};
Stuck g_stuck;

int StuckOnNodeTask(TeeTimer*, void*) {
  std::unique_lock<std::mutex> lock(g_stuck.mutex);
  if (g_stuck.entered) return 0;
  g_stuck.entered = true;
  g_stuck.cv.notify_all();
  g_stuck.cv.wait_for(lock, 20s, [] { return g_stuck.release; });
  // The node this task runs for: freed under us, ASan reports it here.
  g_stuck.typeSeen = g_stuck.node->GetClientType();
  g_stuck.done = true;
  g_stuck.cv.notify_all();
  return 0;
}

TEST_F(NodeLifecycleTest, ANodeTaskThatOverranItsStopBoundIsNotFreedUnderIt) {
  ASSERT_TRUE(P2PInit("stuck", port_, 1, 0, 0, nullptr, 0));
  {
    auto life = CEngine::Instance().Enter();
    g_stuck.node = life->Node();
    life->Node()->SetClientType(3);
    ASSERT_NE(life->Timers().Start(200, -1, &StuckOnNodeTask, nullptr, "stuck", CClientPeer::kNodeTaskId), nullptr);
    ASSERT_EQ(life->Timers().Tick(1), 0);
  }
  {
    std::unique_lock<std::mutex> lock(g_stuck.mutex);
    ASSERT_TRUE(g_stuck.cv.wait_for(lock, 5s, [] { return g_stuck.entered; }));
  }
  EXPECT_EQ(P2PClose(), 0);
  EXPECT_EQ(Node(), nullptr);
  std::unique_lock<std::mutex> lock(g_stuck.mutex);
  g_stuck.release = true;
  g_stuck.cv.notify_all();
  ASSERT_TRUE(g_stuck.cv.wait_for(lock, 5s, [] { return g_stuck.done; }));
  EXPECT_EQ(g_stuck.typeSeen, 3);
}

}  // namespace
