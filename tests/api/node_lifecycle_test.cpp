// P2PInit and P2PClose in one process: a second start-up while a node runs is refused, the
// default trackers come from the settings file, and twenty start/stop cycles each give a
// working node (timers included) and leave no thread and no descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "node/client_peer.h"
#include "node/node_runtime.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

using namespace std::chrono_literals;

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
int Threads() { return CountEntries("/proc/self/task"); }
int Descriptors() { return CountEntries("/proc/self/fd"); }

class NodeLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
    tee_reset_program_dir();
  }
  void TearDown() override {
    P2PClose();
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
  EXPECT_FALSE(P2PInit("bad port", 65530, 0, 0, 0, nullptr, 0));

  ASSERT_TRUE(P2PInit("first", port_, 0, 0, 0, nullptr, 0));
  CClientPeer* first = CurrentNode();
  EXPECT_FALSE(P2PInit("second", static_cast<uint16_t>(port_ + 1), 0, 0, 0, nullptr, 0));
  EXPECT_EQ(CurrentNode(), first) << "the running node is left alone";

  EXPECT_EQ(P2PSetClientType(5), 5);
  EXPECT_EQ(P2PGetClientType(), 5);
  EXPECT_EQ(P2PSetTracker("127.0.0.1", 7000), 0);
  EXPECT_EQ(P2PSetTracker("no.such.host.invalid", 7000), -1);
  EXPECT_EQ(P2PSetNameServer("127.0.0.1", 8080), -1) << "no download manager yet";
  EXPECT_EQ(P2PModifyLisen(3, nullptr, 0, false), -1);
  EXPECT_EQ(P2PModifyLisen(2, "127.0.0.1", static_cast<uint16_t>(port_ + 5), true), 0);
  EXPECT_EQ(P2PClose(), 0);
  EXPECT_EQ(CurrentNode(), nullptr);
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
    for (const CInetAddr& t : CurrentNode()->Trackers()) got.push_back(t.ToString());
    EXPECT_EQ(got, c.trackers) << "client id " << c.clientId;
    ASSERT_EQ(P2PClose(), 0);
  }
}

TEST_F(NodeLifecycleTest, TwentyCyclesLeaveNoThreadOrDescriptorBehind) {
  const int threads = Threads(), fds = Descriptors();
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_TRUE(P2PInit("cycle", port_, 0, 0, 0, nullptr, 0)) << "cycle " << cycle;
    // The limiter timer refills the budget every 200 ms: proof the timer service runs.
    ASSERT_EQ(P2PSetSpeedLimit(0, 5000), 0);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (CurrentNode()->Limiter().GetUploadBudget() != 1000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(CurrentNode()->Limiter().GetUploadBudget(), 1000u) << "no timers in cycle " << cycle;

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(P2PClose(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    EXPECT_EQ(Threads(), threads) << "cycle " << cycle;
    EXPECT_EQ(Descriptors(), fds) << "cycle " << cycle;
  }
}

}  // namespace
