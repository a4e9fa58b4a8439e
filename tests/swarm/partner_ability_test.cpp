// CPeerPartner: ability initialisation and adaptation, death and revival, and the range
// and re-request assignment of a slot's packets.

#include <gtest/gtest.h>

#include <vector>

#include "node/peer_base.h"
#include "protocol/data_packets.h"
#include "support/manual_clock.h"
#include "swarm/peer_member.h"
#include "swarm/peer_partner.h"
#include "swarm/slot.h"

namespace {

using tovrek::swarm::PacketRange;
using tovrek::swarm::ToSlot;

// Tests CPeerPartner objects directly, with no manager. A partner is built from an identifier,
// given a starting ability from its closeness class and the nominal bandwidth kB, and then changed
// by adaptation periods. In each period the Period helper records bytes asked and received and
// runs Adapt. Silence, death and revival through SetNetRTT follow from those periods. The piece
// tests hand out packet ranges of a CSlot on a first pass and re-request them later under a wait
// that depends on the slot timeout. Other tests check the counters, the per-tick budget and the
// idle-cache expiry.
constexpr uint32_t kB = 4194304;  // nominal bandwidth of an ordinary client
// The own identifier that closeness classes are measured against. The cases change one field of it
// at a time.
const CGuid kOwn(0, 1, 2, 3, 0x0A000001u, 0xC0A80001u);

// Each partner is reached at its private address, port 4.
std::unique_ptr<CPeerPartner> MakePartner(const CGuid& id) {
  return std::make_unique<CPeerPartner>(CPeerBase(id, 1, 2, 3, 4), CInetAddr(id.priip, 4), 0);
}

// A server partner differs only in the first identifier field, set to kServerIdKind.
std::unique_ptr<CPeerPartner> Peer(bool server = false) {
  return MakePartner(CGuid(server ? kServerIdKind : 0, 1, 2, 3, 0x0A000001u, 0xC0A80002u));
}

// One adaptation period in which `requested` bytes were asked and `received` arrived.
void Period(CPeerPartner& p, uint32_t requested, uint32_t received) {
  // A zero value is skipped, so a period in which nothing was asked adds no request and cannot
  // count as silence.
  if (requested) p.NoteRequested(requested);
  if (received) p.AddReceived(ToSlot(0), received, 0);
  p.Adapt();
}

// Classes 1 to 7 follow the field that differs. The second field gives 1, the fourth field 2, the
// third field 3, then the public address's bytes from high to low give 4 to 7, and an identical
// identifier gives 8. The starting ability is class × kB/128, so class 3 starts at 32768 × 3 =
// 98304. Class 8 starts at kB/8 = 524288, the maximum.
TEST(PartnerAbilityTest, ClosenessClassAndFirstAbility) {
  struct Case {
    CGuid other;
    uint8_t cls;
    uint32_t ability;
  } cases[] = {
      {CGuid(0, 9, 2, 3, 0x0A000001u, 0), 1, kB / 128},
      {CGuid(0, 1, 2, 9, 0x0A000001u, 0), 2, kB / 128 * 2},
      {CGuid(0, 1, 9, 3, 0x0A000001u, 0), 3, kB / 128 * 3},
      {CGuid(0, 1, 2, 3, 0x0B000001u, 0), 4, kB / 128 * 4},
      {CGuid(0, 1, 2, 3, 0x0A010001u, 0), 5, kB / 128 * 5},
      {CGuid(0, 1, 2, 3, 0x0A000101u, 0), 6, kB / 128 * 6},
      {CGuid(0, 1, 2, 3, 0x0A000002u, 0), 7, kB / 128 * 7},
      {CGuid(0, 1, 2, 3, 0x0A000001u, 0), 8, kB / 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CPeerPartner::ClosenessClass(kOwn, c.other), c.cls);
    auto p = MakePartner(c.other);
    p->UpdateCloseness(kOwn);
    p->InitAbility(kB);
    EXPECT_EQ(p->Ability(), c.ability) << int{c.cls};
    EXPECT_EQ(p->MaxAbility(), kB / 8);
    EXPECT_EQ(p->MinAbility(), kB / 128);
  }
  // Before the first buffer-map pass the class is 0: the partner starts at its minimum.
  auto unknown = Peer(true);
  // No UpdateCloseness call is made here. The minimum comes out as kB/64 = 65536, and the start
  // budget is a fifth of it: 65536 / 5 = 13107 after integer division.
  unknown->InitAbility(kB);
  EXPECT_EQ(unknown->MinAbility(), kB / 64);
  EXPECT_EQ(unknown->Ability(), kB / 64);
  EXPECT_EQ(unknown->StartTickBudget(), kB / 64 / 5);
}

TEST(PartnerAbilityTest, DeadAfter75SilentPeriodsAndRevivedByAPong) {
  auto p = Peer();
  p->InitAbility(kB);
  p->SetAbility(300000);
  // Each of the 74 periods asks for 4096 bytes and receives none, and each adds one to the silence
  // count.
  for (int i = 0; i < 74; ++i) Period(*p, 4096, 0);
  EXPECT_FALSE(p->IsMarkedDead());
  EXPECT_EQ(p->Silence(), 74);
  Period(*p, 0, 0);  // nothing asked: the silence neither grows nor ends
  EXPECT_EQ(p->Silence(), 74);
  // The 75th silent period marks the partner dead and drops its ability to the minimum.
  Period(*p, 4096, 0);
  EXPECT_TRUE(p->IsMarkedDead());
  EXPECT_EQ(p->Ability(), p->MinAbility());
  Period(*p, 4096, 0);  // stays dead, no wrap of the counter
  EXPECT_TRUE(p->IsMarkedDead());

  // Reviving resets the silence as well. It takes another full 75 silent periods to kill the
  // partner again.
  p->SetNetRTT(-1);  // a handshake without a measured time still revives, keeps the RTT
  EXPECT_FALSE(p->IsMarkedDead());
  EXPECT_EQ(p->m_nRtt, 1000);
  for (int i = 0; i < 75; ++i) Period(*p, 4096, 0);
  ASSERT_TRUE(p->IsMarkedDead());
  p->SetNetRTT(25);
  EXPECT_FALSE(p->IsMarkedDead());
  EXPECT_EQ(p->Silence(), 0);
  EXPECT_EQ(p->m_nRtt, 25);
}

// Each row runs one period from a set ability. Grow: 100000 + 50000 = 150000. Proved more: 200000
// arrived against a credit of 100000, so the new ability is 200000. Shrink: 40 % arrived, so
// 200000 - 100000/5 = 180000. Middle: 60 % arrived, so 200000 - 3072 = 196928.
TEST(PartnerAbilityTest, DeliveryDecidesTheNextAbility) {
  struct Case {
    const char* what;
    uint32_t ability;
    uint32_t requested;
    uint32_t received;
    uint32_t expected;
  } cases[] = {
      // More than 95 % delivered over the window: grows by the last period's delivery.
      {"grow", 100000, 50000, 50000, 150000},
      {"grow capped at B/8", kB / 8 - 10, 50000, 50000, kB / 8},
      // Delivered more than credited: credited with what it delivered.
      {"proved more", 100000, 300000, 200000, 200000},
      // Under 49 %: loses a fifth of what was asked.
      {"shrink", 200000, 100000, 40000, 180000},
      {"shrink stops at the minimum", kB / 128 + 1000, 100000, 10000, kB / 128},
      // Between: w = 0.6, total ratio 0.6, x = -0.34 -> 3 KB less.
      {"middle", 200000, 100000, 60000, 200000 - 3 * 1024},
  };
  for (const Case& c : cases) {
    auto p = Peer();
    p->InitAbility(kB);
    p->SetAbility(c.ability);
    Period(*p, c.requested, c.received);
    EXPECT_EQ(p->Ability(), c.expected) << c.what;
  }
}

TEST(PartnerAbilityTest, BudgetIsAFifthOfTheAbilityAndNeverNegative) {
  auto p = Peer();
  p->InitAbility(kB);
  p->SetAbility(15000);
  // The budget is 15000 / 5 = 3000. Spending 5000 from the 1000 left clamps at 0 rather than
  // wrapping the unsigned value.
  EXPECT_EQ(p->StartTickBudget(), 3000u);
  p->SpendBudget(2000);
  EXPECT_EQ(p->BudgetLeft(), 1000u);
  p->SpendBudget(5000);
  EXPECT_EQ(p->BudgetLeft(), 0u);
}

TEST(PartnerPiecesTest, FirstPassHandsOutContiguousRangesSizedByTheBudget) {
  tovrek::test::ManualClock clock(1000);
  auto p = Peer();
  // The slot is 10 × 1024 bytes, which makes packets 0 to 9. A budget is turned into packets by
  // rounding up to whole 1024-byte packets.
  CSlot slot(ToSlot(4), 10 * 1024);
  PacketRange r;
  ASSERT_TRUE(p->AssignRange(slot, 3000, &r));  // 3000 bytes -> 3 packets
  EXPECT_EQ(r, (PacketRange{0, 3}));
  EXPECT_EQ(slot.GetScanIndex(), 3);
  // 4096 bytes make four packets, [3, 7). The partner's map merges the result with [0, 3) into one
  // range.
  ASSERT_TRUE(p->AssignRange(slot, 4096, &r));
  EXPECT_EQ(r, (PacketRange{3, 7}));
  EXPECT_EQ(p->RangeMap().at(ToSlot(4)), (std::vector<PacketRange>{{0, 7}}));  // merged
  EXPECT_TRUE(p->ReRequestMap().empty());
  // The large budget is cut at the slot's end. Finishing the scan opens a re-request entry whose
  // cursor sits at the end (10) and whose tick is the clock's 1000.
  ASSERT_TRUE(p->AssignRange(slot, 100000, &r));
  EXPECT_EQ(r, (PacketRange{7, 10}));
  EXPECT_EQ(p->ReRequestMap().at(ToSlot(4)).cursor, 10);
  EXPECT_EQ(p->ReRequestMap().at(ToSlot(4)).tick, 1000u);
  EXPECT_FALSE(p->AssignRange(slot, 1024, &r));  // scan finished
  tovrek::swarm::SlotNo current{};
  ASSERT_TRUE(p->CurrentSlot(&current));
  EXPECT_EQ(current, ToSlot(4));
}

// Packet 0 is already stored from another provider. The assignment fails, pushes the scan index to
// the slot's end (4), and leaves only a re-request entry, so the slot is not held.
TEST(PartnerPiecesTest, SlotFedByAnotherProviderGoesToReRequests) {
  auto p = Peer();
  CSlot slot(ToSlot(2), 4 * 1024);
  std::vector<uint8_t> bytes(1024);
  const uint8_t hash[20] = {};
  ASSERT_EQ(slot.PutPacket(tovrek::MakeRef<CDataPacket>(hash, 2, 0, bytes.data(), 1024)), 0);
  slot.SetScanIndex(1);
  PacketRange r;
  EXPECT_FALSE(p->AssignRange(slot, 4096, &r));
  EXPECT_EQ(slot.GetScanIndex(), 4);
  EXPECT_FALSE(p->HoldsSlot(ToSlot(2)));
  EXPECT_EQ(p->ReRequestMap().at(ToSlot(2)).cursor, 4);
}

// The wait before a slot is gone over again depends on the case. A peer that has received nothing
// waits one slot timeout. A receiving peer waits three timeouts, capped at 10000, so 3 × 5000 =
// 15000 becomes 10000. A server waits 5000 regardless.
TEST(PartnerPiecesTest, ReRequestWaitsBeforeGoingOverTheSlotAgain) {
  struct Case {
    const char* what;
    bool server;
    uint32_t slotTimeout;
    bool receiving;
    uint32_t wait;
  } cases[] = {
      {"peer, nothing received: one slot timeout", false, 1000, false, 1000},
      {"peer, receiving: three slot timeouts", false, 1000, true, 3000},
      {"peer, receiving: at most 10 s", false, 5000, true, 10000},
      {"server: 5 s", true, 1000, false, 5000},
  };
  for (const Case& c : cases) {
    tovrek::test::ManualClock clock(50000);
    auto p = Peer(c.server);
    p->m_nSlotTimeout = c.slotTimeout;
    CSlot slot(ToSlot(1), 4 * 1024);
    PacketRange r;
    ASSERT_TRUE(p->AssignRange(slot, 4 * 1024, &r)) << c.what;
    if (c.receiving) {
      std::vector<uint8_t> bytes(1024);
      const uint8_t hash[20] = {};
      ASSERT_EQ(slot.PutPacket(tovrek::MakeRef<CDataPacket>(hash, 1, 1, bytes.data(), 1024)), 0);
    }
    std::vector<PacketRange> out;
    uint32_t total = 0;
    // One millisecond before the wait ends nothing is handed out. At the wait, the missing packets
    // are handed out, skipping packet 1 if it was stored.
    clock.Advance(c.wait - 1);
    ASSERT_EQ(p->AssignReRequest(slot, 4096, &out, &total, clock.now()), 0);
    EXPECT_TRUE(out.empty()) << c.what;
    clock.Advance(1);
    ASSERT_EQ(p->AssignReRequest(slot, 4096, &out, &total, clock.now()), 0);
    const std::vector<PacketRange> expected =
        c.receiving ? std::vector<PacketRange>{{0, 1}, {2, 4}} : std::vector<PacketRange>{{0, 4}};
    EXPECT_EQ(out, expected) << c.what;
    EXPECT_EQ(total, c.receiving ? 3u : 4u) << c.what;
  }
}

// The scan index is already at the end, so re-requests start at packet 0 and follow the entry's
// cursor. The budgets give 2048 → [0, 2), 3000 → [2, 5), and then only [5, 6) remains.
TEST(PartnerPiecesTest, ReRequestContinuesFromItsCursorWithinTheBudget) {
  tovrek::test::ManualClock clock(1000);
  auto p = Peer();
  CSlot slot(ToSlot(8), 6 * 1024);
  slot.SetScanIndex(6);  // another partner did the first pass
  std::vector<PacketRange> out;
  uint32_t total = 0;
  ASSERT_EQ(p->AssignReRequest(slot, 2048, &out, &total, clock.now()), 0);
  EXPECT_EQ(out, (std::vector<PacketRange>{{0, 2}}));
  EXPECT_EQ(p->RangeMap().at(ToSlot(8)), (std::vector<PacketRange>{{0, 2}}));
  out.clear();
  ASSERT_EQ(p->AssignReRequest(slot, 3000, &out, &total, clock.now()), 0);
  EXPECT_EQ(out, (std::vector<PacketRange>{{2, 5}}));
  out.clear();
  ASSERT_EQ(p->AssignReRequest(slot, 3000, &out, &total, clock.now()), 0);
  EXPECT_EQ(out, (std::vector<PacketRange>{{5, 6}}));
  EXPECT_EQ(p->ReRequestMap().at(ToSlot(8)).cursor, 6);  // through: the wait starts
  out.clear();
  ASSERT_EQ(p->AssignReRequest(slot, 3000, &out, &total, clock.now()), 0);
  EXPECT_TRUE(out.empty());
  // `total` is never reset between calls, so it sums 2 + 3 + 1 = 6 packets.
  EXPECT_EQ(total, 6u);

  CSlot scanning(ToSlot(9), 6 * 1024);
  // The slot's first pass has not run (scan index 0), so a re-request is refused with -1.
  EXPECT_EQ(p->AssignReRequest(scanning, 3000, &out, &total, clock.now()), -1);
}

TEST(PartnerPiecesTest, DelSlotAndClearForgetThePieces) {
  auto p = Peer();
  CSlot a(ToSlot(1), 4096), b(ToSlot(2), 4096);
  PacketRange r;
  ASSERT_TRUE(p->AssignRange(a, 1024, &r));
  ASSERT_TRUE(p->AssignRange(b, 1024, &r));
  p->NoteScheduled(ToSlot(1), 1024);
  EXPECT_EQ(p->SlotsHeld(), 2u);
  tovrek::swarm::SlotNo current{};
  ASSERT_TRUE(p->CurrentSlot(&current));
  EXPECT_EQ(current, ToSlot(2));  // the last one assigned
  p->DelSlot(ToSlot(2), "test");
  ASSERT_TRUE(p->CurrentSlot(&current));
  // With slot 2 gone, the current slot falls back to the first one still held.
  EXPECT_EQ(current, ToSlot(1));  // else the first held
  p->DelSlot(ToSlot(1), nullptr);
  EXPECT_FALSE(p->CurrentSlot(&current));
  EXPECT_TRUE(p->ReceiveHistoryMap().empty());

  ASSERT_TRUE(p->AssignRange(a, 4096, &r));
  p->ClearPieceSchedule();
  EXPECT_EQ(p->SlotsHeld(), 0u);
  EXPECT_TRUE(p->ReRequestMap().empty());
}

TEST(PartnerPiecesTest, CountersFeedTotalsAndHistory) {
  auto p = Peer();
  p->NoteRequested(3000);
  p->AddReceived(ToSlot(5), 1500, 777);
  p->AddSent(100, 800);
  EXPECT_EQ(p->m_nTotalRequested, 3000u);
  EXPECT_EQ(p->m_nTotalReceived, 1500u);
  // 1500 bytes round up to two 1024-byte packets in the slot's history.
  EXPECT_EQ(p->ReceiveHistoryMap().at(ToSlot(5)).packets, 2u);  // one per started 1024 bytes
  EXPECT_EQ(p->m_nLastActive, 800u);
  EXPECT_EQ(p->m_nPeriodReqCount, 1u);
  p->SmoothRates();
  EXPECT_EQ(p->m_nSmoothReqBytes, 1500u);
  EXPECT_EQ(p->m_nPeriodReqBytes, 0u);
}

TEST(PartnerPiecesTest, LivePartnerCounterAndIdleCaches) {
  std::atomic<int32_t> live{0};
  {
    CPeerPartner p(CPeerBase(), CInetAddr(), 0, &live);
    EXPECT_EQ(live.load(), 1);
    tovrek::test::ManualClock clock(1000);
    // The clock stands at 1000 when cache A is set and at 61001 when cache B is set. At 61001 with
    // a 60000 ms limit, only A has been idle longer than the limit, so only A is cleared.
    p.Cache(CPeerPartner::kCacheA) = tovrek::MakeRef<CBtBlkCache>(3);
    clock.Set(61001);
    p.Cache(CPeerPartner::kCacheB) = tovrek::MakeRef<CBtBlkCache>(4);
    p.ExpireCaches(clock.now(), 60000);
    EXPECT_FALSE(p.Cache(CPeerPartner::kCacheA));
    EXPECT_TRUE(p.Cache(CPeerPartner::kCacheB));
  }
  // Constructing the partner added 1 to the passed counter, and destroying it at the end of the
  // scope takes the 1 back.
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
