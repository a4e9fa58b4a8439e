// The host callback leaves the engine on one thread of its own, in order, never inside an
// export: a host that holds its own lock around an export and takes it in its callback
// goes on, and the reports of one job keep their order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "runtime/tee_byte_order.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

using namespace std::chrono_literals;
using tovrek::api::CEngine;

namespace {

struct Delivery {
  uint32_t code;
  int32_t key;
  std::vector<uint8_t> data;
  pid_t tid;
  bool gotLock;
};

struct Host {
  std::mutex lock;  // the host's own lock
  std::mutex mutex;
  std::vector<Delivery> seen;
};
Host g_host;

int32_t LockingCallback(uint32_t code, void* data, int32_t len, int32_t key) {
  // A host that serialises its work under one lock; the export may still be inside it.
  // (try_lock in a bounded loop rather than a timed lock, which ThreadSanitizer cannot see.)
  bool got = false;
  for (int i = 0; i < 5000 && !(got = g_host.lock.try_lock()); ++i) std::this_thread::sleep_for(1ms);
  Delivery d{code, key, {}, static_cast<pid_t>(gettid()), got};
  if (data && len > 0) d.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
  if (got) g_host.lock.unlock();
  std::lock_guard<std::mutex> guard(g_host.mutex);
  g_host.seen.push_back(std::move(d));
  return 0;
}

size_t Seen() {
  std::lock_guard<std::mutex> guard(g_host.mutex);
  return g_host.seen.size();
}

bool WaitSeen(size_t n) {
  for (int i = 0; i < 1000 && Seen() < n; ++i) std::this_thread::sleep_for(10ms);
  return Seen() >= n;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class HostCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
    tee_reset_program_dir();
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kManual);
    std::lock_guard<std::mutex> guard(g_host.mutex);
    g_host.seen.clear();
    ASSERT_TRUE(P2PInit("callbacks", port_, 1, 0, 0, &LockingCallback, 0));
  }
  void TearDown() override {
    EXPECT_EQ(P2PClose(), 0);
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kPeriodic);
    unsetenv("TOVREK_LOCK_IP");
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  uint16_t port_ = static_cast<uint16_t>(20000 + (getpid() % 500) * 20);
  tovrek::test::TempDir home_;
};

TEST_F(HostCallbackTest, AHostHoldingItsLockAroundSyncAndDeployExportsDoesNotDeadlock) {
  const uint8_t hash[20] = {1, 2, 3};
  const pid_t host = static_cast<pid_t>(gettid());
  {
    std::lock_guard<std::mutex> held(g_host.lock);
    // Game 99 is not shared here: both fail at once, each with its report to the host.
    EXPECT_EQ(P2PSyncGameTo("127.0.0.1", 9, 99, hash, "/games/x", 0, 41), -1);
    EXPECT_EQ(P2PDeployGameTo("127.0.0.1", 9, 99, hash, "TOV://x&1&AB=99,", 42), -1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Seen(), 0u) << "nothing reaches the host while the export's caller holds its lock";
  }
  ASSERT_TRUE(WaitSeen(2));
  std::lock_guard<std::mutex> guard(g_host.mutex);
  ASSERT_EQ(g_host.seen.size(), 2u);
  EXPECT_EQ(g_host.seen[0].code, static_cast<uint32_t>(CMD_GAME_SYNC_SEND_ERR));
  EXPECT_EQ(g_host.seen[0].key, 41);
  EXPECT_EQ(g_host.seen[1].code, static_cast<uint32_t>(CMD_GAME_DEPLOY_SEND_ERR));
  EXPECT_EQ(g_host.seen[1].key, 42);
  for (const Delivery& d : g_host.seen) {
    EXPECT_TRUE(d.gotLock) << "the callback could take the host's lock";
    EXPECT_NE(d.tid, host) << "never on the calling thread";
    ASSERT_EQ(d.data.size(), 4u);
    EXPECT_EQ(tee_get_be32(d.data.data()), 1u) << "code 1 (not shared), big-endian";
  }
}

TEST_F(HostCallbackTest, ReportsKeepTheirOrderAndComeFromTheOneCallbackThread) {
  const uint8_t hash[20] = {};
  constexpr int kReports = 300;
  std::thread other([&] {
    for (int i = 0; i < kReports; ++i) P2PSyncGameTo("127.0.0.1", 9, 99, hash, "/games/x", 0, 10000 + i);
  });
  for (int i = 0; i < kReports; ++i) P2PSyncGameTo("127.0.0.1", 9, 99, hash, "/games/x", 0, i);
  other.join();
  ASSERT_TRUE(WaitSeen(2 * kReports));
  std::lock_guard<std::mutex> guard(g_host.mutex);
  ASSERT_EQ(g_host.seen.size(), static_cast<size_t>(2 * kReports));
  int next = 0, nextOther = 10000;
  const pid_t tid = g_host.seen[0].tid;
  for (const Delivery& d : g_host.seen) {
    // Two jobs raised at once interleave, but each one's reports stay in order.
    if (d.key >= 10000) {
      EXPECT_EQ(d.key, nextOther++);
    } else {
      EXPECT_EQ(d.key, next++);
    }
    EXPECT_EQ(d.tid, tid) << "one thread delivers every callback";
  }
  EXPECT_EQ(ThreadName(tid), "callbacks");
}

}  // namespace
