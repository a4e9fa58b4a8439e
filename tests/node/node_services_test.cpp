// The services a manager or download task gets from the node, checked against the real
// node and against the fake the managers' tests use, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "node/client_peer.h"
#include "node/host_callback_scope.h"
#include "node/node_services.h"
#include "support/fake_node_services.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<bool> g_scopeSeen{false};

int32_t HostCallback(uint32_t code, void*, int32_t, int32_t key) {
  g_calls.fetch_add(1);
  g_scopeSeen.store(CHostCallbackScope::Active());
  return static_cast<int32_t>(code) + key;
}

int FiredTwice(TeeTimer*, void* count) {
  static_cast<std::atomic<int>*>(count)->fetch_add(1);
  return 0;
}

// What a download task relies on: its timers run on the service it is given, a tick of
// the engine's limiter refills the shared budget, and host notifications are taken (the
// node queues them for its callback thread and says 0; the fake answers at once).
void CheckServices(INodeServices& services, CTimerService& timers, int expectedHostResult) {
  std::atomic<int> fired{0};
  TeeTimer* t = services.TimerService().Start(200, 2, &FiredTwice, &fired, "test", 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(timers.Tick(3), 0);
  EXPECT_EQ(fired.load(), 2) << "a counted timer of the given service";

  services.SpeedLimiter().SetSpeedLimit(0, 5000);
  services.SpeedLimiter().OnTick();
  uint32_t budget = 0;
  EXPECT_TRUE(services.SpeedLimiter().MayUpload(&budget));
  EXPECT_EQ(budget, 1000u);

  EXPECT_EQ(services.NotifyHost(CMD_SYNC_TO_OK, nullptr, 0, 7), expectedHostResult);
  EXPECT_FALSE(CHostCallbackScope::Active()) << "the scope ends with the callback";
}

TEST(NodeServicesTest, NodeAndFakeKeepTheSameContract) {
  {
    tovrek::test::FakeNodeServices fake;
    fake.SetHostResult(CMD_SYNC_TO_OK + 7);
    CheckServices(fake, fake.TimerService(), CMD_SYNC_TO_OK + 7);
    ASSERT_EQ(fake.events().size(), 1u);
    EXPECT_EQ(fake.events()[0].key, 7);
  }

  CTimerService timers;
  ASSERT_EQ(timers.Init(200, CTimerService::TickSource::kManual), 0);
  tovrek::node::EngineContext context;
  {
    CClientPeer node("127.0.0.1", &timers, &context);
    node.SetHostValues(0, 0, &HostCallback);
    g_calls = 0;
    CheckServices(node, timers, 0);
    for (int i = 0; i < 500 && g_calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_TRUE(g_scopeSeen.load()) << "the host runs inside a callback scope";

    EXPECT_EQ(&node.Context(), &context) << "the engine's context, not one of the node's own";
    node.SetClientType(5);
    EXPECT_EQ(context.linkBandwidth.load(), 0x32000000u);
    node.SetClientType(2);
    EXPECT_EQ(context.linkBandwidth.load(), 0x400000u);
    node.Stop();
  }
  ASSERT_EQ(timers.Sync(), 0);
  EXPECT_EQ(timers.list_count(), 0) << "the node leaves no timer of its own in the engine's service";
  timers.Deinit();
}

}  // namespace
