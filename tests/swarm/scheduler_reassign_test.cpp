// CScheduler: when a slot is taken from its provider and given to another, and what the
// data path may do with the slots it holds.

#include <gtest/gtest.h>

#include "scheduler_fixture.h"

namespace tovrek::test::sched {
namespace {

TEST_F(SchedulerTest, ProviderThatKeepsTimingOutIsGivenUpAfterTheLimit) {
  // Limit max(10, packets / 5): 10 for a 1-packet block, 20 for a 100-packet block. Ten
  // more missing blocks keep the end game out of the way.
  struct Case {
    uint32_t blockLen;
    int limit;
  } cases[] = {{1024, 10}, {100 * 1024, 20}};
  for (const Case& c : cases) {
    console.clear();
    scheduler = std::make_unique<CScheduler>(&parts, &partners, &random, &game);
    game.Make(12, c.blockLen);
    CPeerPartner* p = partners.Add(1, 1, false, clock.now());  // holds block 0 only
    p->UpdateCloseness(CGuid(0, 1, 2, 3, FakePartnerSet::OwnPubIp(), 0));  // same LAN: B/8
    TraceConsole();
    int times = -1;
    for (int i = 0; i < 2000 && times < 0; ++i) {
      uint16_t t = 0;
      if (CSlot* s = scheduler->GetSlot(0)) s->GetProvider(&t);
      const size_t seen = console.size();
      ASSERT_EQ(Tick(), 0);
      if (console.find("too schedule or TimeOut", seen) != std::string::npos) times = t;
    }
    EXPECT_EQ(times, c.limit + 1) << c.blockLen;
    // The history went with it, so the slot may come back to the same provider.
    EXPECT_TRUE(scheduler->GetSlot(0)->History().empty());
    partners.Remove(p);
  }
}

TEST_F(SchedulerTest, EndGameWithdrawsASlotScheduledElevenTimesAndPicksAnotherPartner) {
  game.Make(9, 1024);  // 9 blocks missing
  CPeerPartner* slow = AddPartner(1, 9, 20000);
  CPeerPartner* fresh = nullptr;
  TraceConsole();
  int times = -1;
  for (int i = 0; i < 400 && times < 0; ++i) {
    uint16_t t = 0;
    CSlot* s = scheduler->GetSlot(0);
    if (s && s->GetProvider() == slow->GetGuid()) s->GetProvider(&t);
    // A partner with room turns up just when the slow one is to be given up.
    if (t == 11 && !fresh) fresh = AddPartner(2, 9, 20000);
    const size_t seen = console.size();
    ASSERT_EQ(Tick(), 0);
    if (console.find("At End Need More Speed up", seen) != std::string::npos) times = t;
  }
  EXPECT_EQ(times, 11);
  EXPECT_NE(console.find("Game Will Be Finished We want more fast!!"), std::string::npos);
  ASSERT_NE(fresh, nullptr);
  CSlot* s = scheduler->GetSlot(0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->InHistory(slow->GetGuid()));
  EXPECT_EQ(s->GetProvider(), fresh->GetGuid());
}

TEST_F(SchedulerTest, HistoryHoldingEveryPartnerIsCleared) {
  game.Make(1, 4096);
  CPeerPartner* a = AddPartner(1, 1, 100000);
  CPeerPartner* b = AddPartner(2, 1, 100000);
  CSlot* slot = scheduler->AddSlot(0, 4096);
  ASSERT_NE(slot, nullptr);
  slot->SetProvider(a->GetGuid());
  slot->ClearProvider();
  slot->SetProvider(b->GetGuid());
  slot->ClearProvider();
  ASSERT_EQ(slot->History().size(), 2u);
  ASSERT_EQ(Tick(), 0);
  EXPECT_TRUE(slot->History().empty());
  EXPECT_TRUE(slot->HasProvider());

  // With a partner left that is not in the history, the history stays and that one is
  // chosen.
  ASSERT_EQ(scheduler->DelSchSlot(0), 0);
  CPeerPartner* c = AddPartner(3, 1, 100000);
  slot = scheduler->AddSlot(0, 4096);
  slot->SetProvider(a->GetGuid());
  slot->ClearProvider();
  slot->SetProvider(b->GetGuid());
  slot->ClearProvider();
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(slot->History().size(), 2u);
  EXPECT_EQ(slot->GetProvider(), c->GetGuid());
}

TEST_F(SchedulerTest, DeadPartnerGetsOneProbeAndNeverBecomesProvider) {
  game.Make(4, 4096);
  CPeerPartner* dead = AddPartner(1, 4, 20000);
  for (int i = 0; i < 75; ++i) {
    dead->NoteRequested(1024);
    dead->Adapt();
  }
  ASSERT_TRUE(dead->IsMarkedDead());
  scheduler->AddSlot(0, 4096);
  scheduler->AddSlot(1, 4096);
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(RequestsTo(dead), 1u);
  EXPECT_EQ(node.requests[0].packet->Items().size(), 1u);  // one probe per tick
  EXPECT_FALSE(scheduler->GetSlot(0)->HasProvider());
  EXPECT_EQ(scheduler->GetSlot(0)->GetDeadline(), 0u);
  EXPECT_EQ(scheduler->ActiveCount(), 0u);

  dead->SetNetRTT(5);  // a pong: back to ordinary scheduling
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(scheduler->GetSlot(0)->GetProvider(), dead->GetGuid());
}

TEST_F(SchedulerTest, DelSchSlotDropsTheSlotAndTheProvidersPieces) {
  game.Make(4, 4096);
  CPeerPartner* p = AddPartner(1, 4, 100000);
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(scheduler->SlotCount(), 2u);
  const uint32_t slot = node.requests[0].packet->Items()[0].nSlot;
  ASSERT_TRUE(p->HoldsSlot(tovrek::swarm::ToSlot(slot)));
  EXPECT_EQ(node.Context().counters.slots.load(), 2);
  EXPECT_EQ(scheduler->DelSchSlot(slot), 0);
  EXPECT_EQ(scheduler->GetSlot(slot), nullptr);
  EXPECT_FALSE(scheduler->IsActive(slot));
  EXPECT_FALSE(p->HoldsSlot(tovrek::swarm::ToSlot(slot)));
  EXPECT_EQ(node.Context().counters.slots.load(), 1);
  EXPECT_EQ(scheduler->DelSchSlot(slot), -1);
  EXPECT_EQ(scheduler->SetNeedServer(slot), -1);
  EXPECT_EQ(scheduler->SetDeadline(slot, 1, p->GetGuid()), -1);
}

TEST_F(SchedulerTest, SlotNeedingAServerGoesToAServer) {
  game.Make(1, 4096);
  AddPartner(1, 1, 100000);
  CPeerPartner* server = AddPartner(2, 1, 100000, /*server=*/true);
  CSlot* slot = scheduler->AddSlot(0, 4096);
  ASSERT_EQ(scheduler->SetNeedServer(0), 0);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(slot->GetProvider(), server->GetGuid());
  ASSERT_EQ(RequestsTo(server), 1u);
  EXPECT_EQ(node.requests.size(), 1u);
}

}  // namespace
}  // namespace tovrek::test::sched
