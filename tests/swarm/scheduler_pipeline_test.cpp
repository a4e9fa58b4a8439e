// CScheduler, pipelining policy: a provider is asked again when its data arrives, its block
// completes or its data stalls; each ask fits its pipe; never more than two blocks at once.

#include <gtest/gtest.h>

#include <set>

#include "scheduler_fixture.h"

namespace tovrek::test::sched {
namespace {

constexpr uint32_t kBlock = 32 * 1024;  // 32 packets: a fresh pipe (64 KiB) holds two blocks

class PipelineTest : public SchedulerTest {
 protected:
  PipelineTest() {
    node.Context().swarm.pipeline.store(true);
    scheduler = std::make_unique<CScheduler>(&parts, &partners, &random, &game);
  }
  // Every packet of every item of the request, as (slot, index) pairs.
  static std::set<std::pair<uint32_t, uint16_t>> Asked(const SchedulerNode::Request& r) {
    std::set<std::pair<uint32_t, uint16_t>> out;
    for (const auto& item : r.packet->Items()) {
      for (size_t k = 0; k + 1 < item.Ranges.size(); k += 2) {
        for (uint16_t i = item.Ranges[k]; i < item.Ranges[k + 1]; ++i) out.insert({item.nSlot, i});
      }
    }
    return out;
  }
  // Delivers packet `index` of `slot` as the data path would, without the block's verify.
  void Deliver(CPeerPartner* p, uint32_t slot, uint16_t index) {
    CSlot* s = scheduler->GetSlot(slot);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> bytes(1024, static_cast<uint8_t>(index));
    uint8_t hash[20] = {};
    ASSERT_EQ(s->PutPacket(MakeRef<CDataPacket>(hash, slot, index, bytes.data(), 1024)), 0);
    if (s->IsComplete()) {
      const CGuid provider = s->GetProvider();
      ASSERT_EQ(scheduler->DelSchSlot(slot), 0);
      scheduler->OnPipeSlotDone(provider, p, 1024);
    } else {
      scheduler->OnPipeData(p, 1024);
    }
  }
};

TEST_F(PipelineTest, FirstAskFillsTheFreshPipeWithTwoBlocksAndNoMore) {
  game.Make(64, kBlock);
  CPeerPartner* p = AddPartner(1, 64, 100000);
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_EQ(node.requests[0].packet->Items().size(), 2u);
  EXPECT_EQ(Asked(node.requests[0]).size(), 64u);
  EXPECT_EQ(p->SlotsHeld(), 2u);
  EXPECT_EQ(p->PipeState().inflight, 64u * 1024u);
  // A full pipe asks for nothing more, on the tick or between ticks.
  ASSERT_EQ(Tick(), 0);
  clock.Advance(CScheduler::kPipeTickMs);
  ASSERT_EQ(scheduler->Maintain(), 0);
  EXPECT_EQ(node.requests.size(), 1u);
}

// The floor of a pipe is the getter's, shared by the partners it asks at once: their
// floors all arrive at the getter's own link together.
TEST_F(PipelineTest, FreshPartnersShareTheGettersFloor) {
  CPeerPartner lone(CPeerBase(CGuid(1, 2, 3, 4, 5, 5), 1, 2, 3, 4), CInetAddr(5, 6), 0);
  struct Case {
    uint32_t providers;
    uint32_t floor;
  };
  for (const Case c : {Case{0, 64 * 1024}, Case{1, 64 * 1024}, Case{2, 32 * 1024}, Case{8, 12 * 1024}}) {
    SCOPED_TRACE(c.providers);
    EXPECT_EQ(lone.PipeWindow(4, c.providers), c.floor);
  }
  game.Make(64, kBlock);
  uint32_t total = 0;
  std::vector<CPeerPartner*> ps;
  for (uint32_t k = 1; k <= 4; ++k) ps.push_back(AddPartner(k, 64, 100000));
  ASSERT_EQ(Tick(), 0);
  for (CPeerPartner* p : ps) {
    EXPECT_GE(p->PipeState().inflight, CPeerPartner::kPipeMinShare);
    total += p->PipeState().inflight;
  }
  // 64 + 32 + 21 + 16 KiB, where four floors of their own would be 256 KiB.
  EXPECT_LE(total, 136u * 1024u);
}

TEST_F(PipelineTest, CompletedBlockIsReplacedAtOnceAndTheProviderNeverHoldsThree) {
  game.Make(64, kBlock);
  CPeerPartner* p = AddPartner(1, 64, 100000);
  ASSERT_EQ(Tick(), 0);
  const uint32_t first = node.requests[0].packet->Items()[0].nSlot;
  // The first block arrives whole; the clock stands still, so no tick runs.
  for (uint16_t i = 0; i < 32; ++i) Deliver(p, first, i);
  ASSERT_GE(node.requests.size(), 2u);
  std::set<uint32_t> slots;
  for (const auto& item : node.requests.back().packet->Items()) slots.insert(item.nSlot);
  EXPECT_EQ(slots.count(first), 0u);
  EXPECT_EQ(p->SlotsHeld(), 2u);
  EXPECT_FALSE(p->HoldsSlot(tovrek::swarm::ToSlot(first)));
}

TEST_F(PipelineTest, PacketLostOnTheWayIsAskedAgainWithoutWaitingForATick) {
  game.Make(64, kBlock);
  CPeerPartner* p = AddPartner(1, 64, 100000);
  ASSERT_EQ(Tick(), 0);
  const uint32_t first = node.requests[0].packet->Items()[0].nSlot;
  const uint32_t second = node.requests[0].packet->Items()[1].nSlot;
  // Packet 5 never comes; the packets asked after it do, and once the pipe is half empty
  // it is topped up.
  for (uint16_t i = 0; i < 32; ++i) {
    if (i != 5) Deliver(p, first, i);
  }
  Deliver(p, second, 0);
  Deliver(p, second, 1);
  ASSERT_GE(node.requests.size(), 2u);
  bool askedAgain = false;
  for (size_t r = 1; r < node.requests.size(); ++r) askedAgain = askedAgain || Asked(node.requests[r]).count({first, 5});
  EXPECT_TRUE(askedAgain);
  EXPECT_EQ(p->PipeState().lostPackets, 1u);
}

TEST_F(PipelineTest, StalledProviderIsAskedAgainThenGivesItsBlocksToAnother) {
  game.Make(8, kBlock);
  CPeerPartner* slow = AddPartner(1, 8, 100000);
  slow->SetNetRTT(1);
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(node.requests.size(), 1u);
  const auto asked = Asked(node.requests[0]);
  // Nothing arrives: after the stall time the same packets are asked again.
  clock.Advance(CScheduler::kPipeStallMs);
  ASSERT_EQ(scheduler->Maintain(), 0);
  ASSERT_EQ(node.requests.size(), 2u);
  EXPECT_EQ(Asked(node.requests[1]), asked);
  // A provider that keeps stalling gives its blocks back; another partner takes them
  // before it starts blocks of its own (they may hold packets already).
  CPeerPartner* other = AddPartner(2, 0, 100000);  // its map comes later
  other->SetNetRTT(1);
  for (uint32_t i = 0; i < 2 * CScheduler::kPipeStallsToRelease && slow->SlotsHeld() != 0; ++i) {
    clock.Advance(CScheduler::kPipeStallMs + 1);
    ASSERT_EQ(scheduler->Maintain(), 0);
  }
  EXPECT_EQ(slow->SlotsHeld(), 0u);
  other->BufferMap().Set(0, 8, nullptr);
  for (uint32_t b = 0; b < 8; ++b) other->BufferMap().SetBit(b);
  clock.Advance(CScheduler::kPipeTickMs);
  ASSERT_EQ(scheduler->Maintain(), 0);
  EXPECT_EQ(other->SlotsHeld(), 2u);
  EXPECT_GT(RequestsTo(other), 0u);
  for (const auto& [no, index] : asked) {
    ASSERT_NE(scheduler->GetSlot(no), nullptr);
    EXPECT_EQ(scheduler->GetSlot(no)->GetProvider(), other->GetGuid()) << "block " << no << " of " << scheduler->SlotCount();
  }
}

TEST_F(PipelineTest, DownloadLimitCapsWhatIsAskedUntilTheNextFullPass) {
  game.Make(64, kBlock);
  CPeerPartner* p = AddPartner(1, 64, 100000);
  node.SpeedLimiter().SetSpeedLimit(50000, 0);  // 10000 bytes per 200 ms
  ASSERT_EQ(Tick(), 0);
  ASSERT_EQ(node.requests.size(), 1u);
  EXPECT_LE(Asked(node.requests[0]).size(), 10u);
  const uint32_t first = node.requests[0].packet->Items()[0].nSlot;
  for (uint16_t i = 0; i < 9; ++i) Deliver(p, first, i);
  EXPECT_EQ(node.requests.size(), 1u);  // the allowance is spent
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(node.requests.size(), 2u);
}

TEST_F(PipelineTest, TickPolicyAsksOnlyOnItsTick) {
  node.Context().swarm.pipeline.store(false);
  game.Make(64, kBlock);
  CPeerPartner* p = AddPartner(1, 64, 100000);
  ASSERT_EQ(Tick(), 0);
  const size_t asked = node.requests.size();
  const uint32_t first = node.requests[0].packet->Items()[0].nSlot;
  for (uint16_t i = 0; i < 32; ++i) Deliver(p, first, i);
  EXPECT_EQ(node.requests.size(), asked);
}

}  // namespace
}  // namespace tovrek::test::sched
