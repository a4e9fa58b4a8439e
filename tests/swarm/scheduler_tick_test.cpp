// CScheduler: what one tick requests, from whom, and within which budget.

#include <gtest/gtest.h>

#include "scheduler_fixture.h"

namespace tovrek::test::sched {
namespace {

TEST_F(SchedulerTest, GameNotReadyIsRefused) {
  game.Make(4, 4096);
  game.ready = false;
  EXPECT_EQ(Tick(), -1);
  game.ready = true;
  game.hasBitmap = false;
  EXPECT_EQ(Tick(), -1);
}

TEST_F(SchedulerTest, NothingIsRequestedWhenEveryBlockIsPresentOrBothSwitchesAreOff) {
  game.Make(4, 4096);
  for (uint32_t i = 0; i < 4; ++i) game.bitmap.SetBit(i);
  AddPartner(1, 4, 100000);
  ASSERT_EQ(Tick(), 0);
  EXPECT_TRUE(node.requests.empty());

  game.bitmap.ClearBit(2);
  node.Context().shell.useServers = false;
  node.Context().shell.usePeers = false;
  ASSERT_EQ(Tick(), 0);
  EXPECT_TRUE(node.requests.empty());
  EXPECT_EQ(scheduler->SlotCount(), 0u);

  node.Context().shell.usePeers = true;
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests[0].packet->Items()[0].nSlot, 2u);
}

TEST_F(SchedulerTest, EachSwitchSilencesItsKindOnly) {
  game.Make(8, 4096);
  CPeerPartner* peer = AddPartner(1, 8, 100000);
  CPeerPartner* server = AddPartner(2, 8, 100000, /*server=*/true);
  node.Context().shell.usePeers = false;
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(RequestsTo(peer), 0u);
  ASSERT_EQ(RequestsTo(server), 1u);
  EXPECT_EQ(node.requests.back().protocol, 0);  // servers over TCP
  EXPECT_TRUE(node.requests.back().to.IsTcp());
  EXPECT_EQ(scheduler->TickPeerBudget(), 0u);

  node.Context().shell.usePeers = true;
  node.Context().shell.useServers = false;
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(RequestsTo(peer), 1u);
  EXPECT_EQ(node.requests.back().protocol, 1);
  EXPECT_EQ(RequestsTo(server), 1u);
}

TEST_F(SchedulerTest, BudgetOf3000BytesAsksForThreePacketsCountingTheShortLastOne) {
  game.Make(1, 2100);  // 3 packets, the last one 52 bytes
  CPeerPartner* p = AddPartner(1, 1, 3000);
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(node.requests.size(), 1u);
  const auto& req = node.requests[0];
  ASSERT_EQ(req.packet->Items().size(), 1u);
  EXPECT_EQ(req.packet->Items()[0].nSlot, 0u);
  EXPECT_EQ(req.packet->Items()[0].Ranges, (std::vector<uint16_t>{0, 3}));
  // Same public address: reached at its private address and UDP port.
  EXPECT_EQ(req.to, CInetAddr(p->GetGuid().priip, p->GetPriUdpPort()));
  EXPECT_EQ(req.protocol, 1);
  EXPECT_EQ(scheduler->TickRequested(), 2100u);
  EXPECT_EQ(p->m_nTotalRequested, 2100u);
  EXPECT_EQ(p->BudgetLeft(), 900u);
  // The deadline follows the partner's ability: 2100 bytes at 15000 B/s.
  EXPECT_EQ(scheduler->GetSlot(0)->GetDeadline(), clock.now() + 2100 * 1000 / 15000);
  EXPECT_EQ(scheduler->GetSlot(0)->GetProvider(), p->GetGuid());
}

TEST_F(SchedulerTest, DownloadLimitCapsTheTickBudget) {
  TraceConsole();
  game.Make(64, 4096);
  AddPartner(1, 64, 100000);
  AddPartner(2, 64, 100000);
  node.SpeedLimiter().SetSpeedLimit(50000, 0);  // 10000 bytes per 200 ms tick
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(scheduler->TickPeerBudget(), 200000u);
  EXPECT_EQ(scheduler->TickBudget(), 10000u);
  EXPECT_LE(scheduler->TickRequested(), 10000u + 1024u);  // one piece may round up to a packet
  EXPECT_GT(scheduler->TickRequested(), 0u);
  EXPECT_NE(console.find("Download Speed adjust from:195KB to 9KB By SpeedLimiter"), std::string::npos) << "[" << console << "]";

  node.SpeedLimiter().SetSpeedLimit(0, 0);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(scheduler->TickBudget(), 200000u);
}

TEST_F(SchedulerTest, TickCloserThan150msOnlyRefreshesAbilities) {
  game.Make(16, 4096);
  CPeerPartner* p = AddPartner(1, 16, 100000);
  ASSERT_EQ(Tick(), 0);
  const size_t sent = node.requests.size();
  ASSERT_GT(sent, 0u);
  p->SpendBudget(100000);
  clock.Advance(149);
  ASSERT_EQ(scheduler->Maintain(), 0);
  EXPECT_EQ(node.requests.size(), sent);
  EXPECT_EQ(p->BudgetLeft(), 100000u);  // refreshed for the next tick
}

TEST_F(SchedulerTest, ProviderNeverHoldsMoreThanTwoSlots) {
  game.Make(20, 4096);
  CPeerPartner* p = AddPartner(1, 20, 1000000);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(scheduler->SlotCount(), 2u);  // two new slots per provider per tick
  EXPECT_EQ(p->SlotsHeld(), 2u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Tick(), 0);
    ASSERT_LE(p->SlotsHeld(), 2u) << i;
    ASSERT_LE(scheduler->ActiveCount(), 2u) << i;
  }
  // A second partner takes two more.
  AddPartner(2, 20, 1000000);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(scheduler->ActiveCount(), 4u);
}

TEST_F(SchedulerTest, ServerIsAskedOnlyWhileItsAddressIsAvailable) {
  game.Make(4, 4096);
  CPeerPartner* server = AddPartner(3, 4, 100000, /*server=*/true);
  owner.addrAvailable = false;
  TraceConsole();
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(RequestsTo(server), 0u);
  owner.addrAvailable = true;
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(RequestsTo(server), 1u) << console;
  EXPECT_EQ(node.requests.back().to, [&] {
    CInetAddr a(server->GetGuid().priip, server->GetPriTcpPort());
    a.SetTcp();
    return a;
  }());
}

TEST_F(SchedulerTest, RequestsNeverGoToPortZero) {
  game.Make(4, 4096);
  // On this LAN but its record carries no private port: the contact address is used.
  const CGuid lan(0, 1, 2, 3, FakePartnerSet::OwnPubIp(), 0x0A000105u);
  CPeerPartner* p = partners.Insert(
      std::make_unique<CPeerPartner>(CPeerBase(lan, 0, 0, 0, 0), CInetAddr(0x7F000005u, 5005), clock.now()), 4);
  // Nowhere to reach at all.
  const CGuid lost(0, 1, 2, 3, 0x0B000001u, 0x0A000106u);
  CPeerPartner* q =
      partners.Insert(std::make_unique<CPeerPartner>(CPeerBase(lost, 0, 0, 0, 0), CInetAddr(), clock.now()), 4);
  for (CPeerPartner* x : {p, q}) {
    x->InitAbility(node.Context().linkBandwidth.load());
    x->SetAbility(100000);
  }
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests[0].to, CInetAddr(0x7F000005u, 5005));
  EXPECT_EQ(q->m_nTotalRequested, 0u);
}

TEST_F(SchedulerTest, SlotTimeoutTakesTheRoundTripTimeFromTheFirstTick) {
  // Until then a new partner's 1000 ms would hold every re-request of its first slots for
  // up to 3 s.
  game.Make(4, 4096);
  CPeerPartner* p = AddPartner(1, 4, 100000);
  p->SetNetRTT(7);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(p->m_nSlotTimeout, 7u);
  p->SetNetRTT(40);
  node.Context().shell.slotTimeoutMs = 800;
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(p->m_nSlotTimeout, 7u);  // refreshed every 10 s only
  clock.Advance(10000);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(p->m_nSlotTimeout, 800u);  // the shell's value wins over the RTT
}

TEST_F(SchedulerTest, OnePartnerAdaptsEveryFifthTick) {
  game.Make(4, 4096);
  CPeerPartner* p = AddPartner(1, 4, 20000);
  // Asked for data, never delivering: the silence grows once per adaptation period.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(p->Silence(), 1);  // visits 0 and 5 adapted; the first had nothing asked yet
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(p->Silence(), 2);
}

}  // namespace
}  // namespace tovrek::test::sched
