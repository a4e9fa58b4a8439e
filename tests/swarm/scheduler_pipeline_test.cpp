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

// A partner that left without a word would take the game's last blocks back after each
// rest and stall on them again: each release with no data since the last one doubles its
// rest, and data from it ends the doubling.
TEST_F(PipelineTest, ASilentProviderRestsTwiceAsLongAfterEachReleaseWithoutData) {
  game.Make(8, kBlock);
  CPeerPartner* silent = AddPartner(1, 8, 100000);
  silent->SetNetRTT(1);
  const CPeerPartner::Pipe& pipe = silent->PipeState();
  auto releaseAndRest = [&]() -> uint32_t {
    for (uint32_t i = 0; i < 4 * CScheduler::kPipeStallsToRelease && silent->SlotsHeld() != 0; ++i) {
      clock.Advance(CScheduler::kPipeStallMs + 1);
      EXPECT_EQ(scheduler->Maintain(), 0);
    }
    EXPECT_EQ(silent->SlotsHeld(), 0u);
    const uint32_t rest = pipe.restUntil - tee_get_tick_count();
    // After the rest it takes blocks again.
    clock.Advance(rest);
    clock.Advance(CScheduler::kPipeTickMs);
    EXPECT_EQ(scheduler->Maintain(), 0);
    EXPECT_GT(silent->SlotsHeld(), 0u);
    return rest;
  };
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(releaseAndRest(), CScheduler::kPipeRestMs);
  EXPECT_EQ(releaseAndRest(), 2 * CScheduler::kPipeRestMs);
  EXPECT_EQ(releaseAndRest(), 4 * CScheduler::kPipeRestMs);
  // It answers again: one packet, and its next rest is the first one's length.
  const auto asked = Asked(node.requests.back());
  ASSERT_FALSE(asked.empty());
  Deliver(silent, asked.begin()->first, asked.begin()->second);
  EXPECT_EQ(releaseAndRest(), CScheduler::kPipeRestMs);
}

// The loss window: doubles while nothing is lost, is cut by a quarter once per round trip
// when packets go missing, then grows by a few packets a round trip. The clock stands still
// here, so every loss after the first falls inside the first cut's round trip.
TEST_F(PipelineTest, LossWindowDoublesUntilALossThenIsCutOnceAndGrowsSlowly) {
  node.Context().swarm.pipeLossWindow.store(true);
  game.Make(16, 256 * 1024);
  CPeerPartner* p = AddPartner(1, 16, 100000);
  p->SetNetRTT(1);
  ASSERT_EQ(Tick(), 0);
  const CPeerPartner::Pipe& pipe = p->PipeState();
  ASSERT_EQ(pipe.window, CPeerPartner::kPipeMinWindow);
  size_t seen = 0;
  uint32_t peak = 0;  // the window when the first loss was found
  std::vector<std::pair<uint32_t, uint16_t>> pending;
  // Delivers the next `n` packets in the order asked, leaving out every `skip`th.
  auto deliver = [&](uint32_t n, uint32_t skip) {
    for (uint32_t k = 0; k < n; ++k) {
      for (; seen < node.requests.size(); ++seen) {
        for (const auto& item : node.requests[seen].packet->Items()) {
          for (size_t r = 0; r + 1 < item.Ranges.size(); r += 2) {
            for (uint16_t i = item.Ranges[r]; i < item.Ranges[r + 1]; ++i) pending.emplace_back(item.nSlot, i);
          }
        }
      }
      ASSERT_FALSE(pending.empty());
      const auto [slot, index] = pending.front();
      pending.erase(pending.begin());
      if (skip == 0 || (k + 1) % skip != 0) Deliver(p, slot, index);
      if (pipe.slowStart) peak = pipe.window;
    }
  };
  deliver(64, 0);
  EXPECT_GE(pipe.window, 2 * CPeerPartner::kPipeMinWindow - 2048);
  EXPECT_TRUE(pipe.slowStart);
  deliver(64, 16);  // four losses, found over the fills that follow
  deliver(128, 0);
  EXPECT_FALSE(pipe.slowStart);
  EXPECT_GT(pipe.lostPackets, 1u);
  // One cut of a quarter, then a little growth: not one cut per loss.
  EXPECT_GE(pipe.window, peak - peak / 4);
  EXPECT_LE(pipe.window, peak - peak / 4 + 3 * CPeerPartner::kPipeGrowPerRound);
  const uint32_t cut = pipe.window;
  deliver(cut / 1024, 0);  // one window's worth: a few packets more, not double
  EXPECT_GT(pipe.window, cut);
  EXPECT_LE(pipe.window, cut + 2 * CPeerPartner::kPipeGrowPerRound);
  // A stall halves it.
  const uint32_t grown = pipe.window;
  clock.Advance(CScheduler::kPipeMaxStallMs);
  ASSERT_EQ(scheduler->Maintain(), 0);
  EXPECT_EQ(pipe.stallsTotal, 1u);
  EXPECT_EQ(pipe.window, grown / 2);
}

// The rate rule (the default): the window is the measured rate over the target plus the
// shared floor; a fresh pipe starts at the same floor under either rule.
TEST_F(PipelineTest, RateWindowIsTheRateOverTheTargetPlusTheFloor) {
  game.Make(64, kBlock);
  CPeerPartner* p = AddPartner(1, 64, 100000);
  ASSERT_EQ(Tick(), 0);
  EXPECT_EQ(p->PipeState().inflight, 64u * 1024u);
  EXPECT_EQ(p->PipeState().window, 0u);
  p->PipeState().rate = 10 * 1024 * 1024;
  EXPECT_EQ(scheduler->Window(*p), 10u * 1024 * 1024 * CScheduler::kDefaultPipeTargetMs / 1000 + 64 * 1024);
}

// A provider that serves many partners from one link answers in bursts: once it has shown
// a wait longer than the stall time, a wait of that length is no stall (which would ask
// everything again and halve its window), but a silence twice as long still is.
TEST_F(PipelineTest, WaitAProviderHasShownIsNoStall) {
  game.Make(8, kBlock);
  CPeerPartner* p = AddPartner(1, 8, 100000);
  p->SetNetRTT(1);
  ASSERT_EQ(Tick(), 0);
  const uint32_t first = node.requests[0].packet->Items()[0].nSlot;
  const uint32_t wait = CScheduler::kPipeStallMs + 10;
  clock.Advance(wait - 1);  // the stall pass must not run first
  Deliver(p, first, 0);
  clock.Advance(1);
  Deliver(p, first, 1);
  EXPECT_EQ(p->PipeState().waitMax, wait - 1);
  const size_t asks = node.requests.size();
  for (uint32_t t = 0; t < 2 * (wait - 1) - CScheduler::kPipeTickMs; t += CScheduler::kPipeTickMs) {
    clock.Advance(CScheduler::kPipeTickMs);
    ASSERT_EQ(scheduler->Maintain(), 0);
  }
  EXPECT_EQ(p->PipeState().stallsTotal, 0u);
  EXPECT_EQ(node.requests.size(), asks);
  clock.Advance(2 * CScheduler::kPipeTickMs);
  ASSERT_EQ(scheduler->Maintain(), 0);
  EXPECT_EQ(p->PipeState().stallsTotal, 1u);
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
