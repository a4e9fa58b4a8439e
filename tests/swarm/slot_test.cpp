// CSlot: packet arithmetic, the refusals of PutPacket, assembly, missing runs, providers.

#include "swarm/slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "buffer/ring_buffer.h"
#include "protocol/data_packets.h"
#include "support/manual_clock.h"

namespace {

using tovrek::swarm::PacketIndex;
using tovrek::swarm::PacketRange;
using tovrek::swarm::ToSlot;

// Hash handed to every test packet built below.
const uint8_t kHash[20] = {};

// Packet `index` of a block of `blockLen` bytes whose byte i is (i % 251).
tovrek::Ref<CDataPacket> Packet(uint32_t slot, uint16_t index, uint32_t blockLen, int sizeDelta = 0) {
  // Packet index starts at index * 1024 bytes, and its size is the bytes left in the block capped
  // at 1024. For a 2049-byte block, index 2 begins at 2048 and carries 1 byte.
  const uint32_t begin = uint32_t{index} * 1024;
  uint32_t size = blockLen - begin < 1024 ? blockLen - begin : 1024;
  // sizeDelta lets a test make a payload one byte longer or shorter than the slot expects for that
  // index.
  size = static_cast<uint32_t>(static_cast<int>(size) + sizeDelta);
  std::vector<uint8_t> bytes(size);
  // Since 1024 mod 251 is 20, a packet copied to the wrong 1024-byte offset would show different
  // bytes, so the byte check after assembly catches misplacement.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((begin + i) % 251);
  return tovrek::MakeRef<CDataPacket>(kHash, slot, index, bytes.data(), static_cast<uint16_t>(size));
}

// The count is the length rounded up to whole 1024-byte packets and the last size is what remains;
// for example, 3000 gives 3 packets with 3000 - 2048 = 952 bytes in the last.
TEST(SlotTest, PacketCountAndLastPacketSizeFollowTheBlockLength) {
  struct Case {
    uint32_t len;
    uint16_t count;
    int32_t last;
  } cases[] = {{1, 1, 1}, {1024, 1, 1024}, {1025, 2, 1}, {2048, 2, 1024}, {2049, 3, 1}, {3000, 3, 952}};
  for (const Case& c : cases) {
    CSlot slot(ToSlot(7), c.len);
    EXPECT_EQ(slot.GetPacketCount(), c.count) << c.len;
    EXPECT_EQ(slot.PacketSize(PacketIndex{static_cast<uint16_t>(c.count - 1)}), c.last) << c.len;
    if (c.count > 1) {
      EXPECT_EQ(slot.PacketSize(PacketIndex{0}), 1024) << c.len;
    }
    // An index equal to the count is one past the last packet, so its size is -1.
    EXPECT_EQ(slot.PacketSize(PacketIndex{c.count}), -1) << c.len;
    EXPECT_EQ(slot.GetState(), CSlot::kScheduled);
  }
}

// A default slot holds no block. Lengths of zero or above kMaxBlockBytes are refused with -1 and
// leave it empty, while kMaxBlockBytes itself is accepted and gives 0xFFFF packets.
TEST(SlotTest, UnusableBlockLengthLeavesTheSlotEmpty) {
  CSlot slot;
  EXPECT_EQ(slot.PacketSize(PacketIndex{0}), -1);  // never reset
  EXPECT_EQ(slot.Reset(ToSlot(1), 0), -1);
  EXPECT_EQ(slot.Reset(ToSlot(1), tovrek::swarm::kMaxBlockBytes + 1), -1);
  EXPECT_EQ(slot.GetState(), CSlot::kEmpty);
  EXPECT_EQ(slot.PutPacket(Packet(1, 0, 1024)), -1);
  EXPECT_EQ(slot.Reset(ToSlot(1), tovrek::swarm::kMaxBlockBytes), 0);
  EXPECT_EQ(slot.GetPacketCount(), 0xFFFF);
}

TEST(SlotTest, PutPacketRefusesStraysDuplicatesAndWrongSizes) {
  // 2049 bytes split into packets of 1024, 1024 and 1, so index 3 is past the end.
  CSlot slot(ToSlot(5), 2049);
  EXPECT_EQ(slot.PutPacket(Packet(6, 0, 2049)), -1);     // another slot
  EXPECT_EQ(slot.PutPacket(Packet(5, 3, 4096)), -1);     // index past the end
  EXPECT_EQ(slot.PutPacket(Packet(5, 2, 2049, +1)), -1);  // last packet carries 1 byte
  // A first packet of 1023 bytes is refused just like the oversized last one.
  EXPECT_EQ(slot.PutPacket(Packet(5, 0, 2049, -1)), -1);
  // Refused packets change neither the count nor the state; the first accepted one moves the slot
  // to receiving.
  EXPECT_EQ(slot.GetReceivedCount(), 0);
  EXPECT_EQ(slot.GetState(), CSlot::kScheduled);

  ASSERT_EQ(slot.PutPacket(Packet(5, 1, 2049)), 0);
  EXPECT_EQ(slot.GetState(), CSlot::kReceiving);
  EXPECT_EQ(slot.PutPacket(Packet(5, 1, 2049)), -1);  // duplicate
  EXPECT_EQ(slot.GetReceivedCount(), 1);
  EXPECT_EQ(slot.GetState(), CSlot::kReceiving);
}

TEST(SlotTest, CompleteSlotAssemblesTheBlockInPacketOrder) {
  tovrek::test::ManualClock clock(5000);
  const uint32_t len = 2049;
  CSlot slot(ToSlot(9), len);
  RingBuffer early;
  // Packets arrive out of order (2, then 0, then 1), and ToBuffer fails with -1 until every packet
  // is in.
  ASSERT_EQ(slot.PutPacket(Packet(9, 2, len)), 0);
  ASSERT_EQ(slot.PutPacket(Packet(9, 0, len)), 0);
  EXPECT_EQ(slot.ToBuffer(early), -1);
  clock.Advance(10);
  auto last = Packet(9, 1, len);
  ASSERT_EQ(slot.PutPacket(last), 0);
  EXPECT_EQ(last->RefCount(), 1);  // the payload was copied, the packet is not kept
  EXPECT_EQ(slot.GetState(), CSlot::kComplete);
  // The complete tick is the manual clock's time when the last packet landed: 5000 + 10.
  EXPECT_EQ(slot.GetCompleteTick(), 5010u);
  EXPECT_EQ(slot.PutPacket(Packet(9, 1, len)), -1);

  RingBuffer out;
  ASSERT_EQ(slot.ToBuffer(out), 0);
  ASSERT_EQ(out.View().size(), len);
  // Each assembled byte must match the (i % 251) pattern at its block offset, proving packet
  // order.
  for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(static_cast<uint8_t>(out.View()[i]), i % 251) << i;
  std::vector<PacketRange> missing;
  // A complete slot reports -1 from GetMissingRanges rather than an empty list.
  EXPECT_EQ(slot.GetMissingRanges(&missing), -1);

  // The block's buffer is handed on as it is; the slot stays complete without bytes.
  const uint8_t* bytes = slot.BlockData();
  ASSERT_NE(bytes, nullptr);
  // TakeBlock hands over the very buffer BlockData pointed at. Afterwards the slot stays complete
  // but has no bytes, so ToBuffer fails and a second TakeBlock gives null.
  std::unique_ptr<uint8_t[]> taken = slot.TakeBlock();
  EXPECT_EQ(taken.get(), bytes);
  EXPECT_TRUE(slot.IsComplete());
  EXPECT_EQ(slot.BlockData(), nullptr);
  EXPECT_EQ(slot.ToBuffer(out), -1);
  EXPECT_EQ(slot.TakeBlock(), nullptr);
}

TEST(SlotTest, PayloadsOfTheWrongSizeOrPlaceAreRefused) {
  const uint32_t len = 2049;  // packets of 1024, 1024 and 1
  CSlot slot(ToSlot(4), len);
  const std::vector<uint8_t> full(1024, 7);
  struct Case {
    uint16_t index;
    uint32_t size;
    int rc;
  };
  // The cases run in order on one slot. Sizes other than the packet's own are refused, and index 3
  // is past the 3-packet block. The 1-byte last packet is accepted once and its repeat is refused
  // as a duplicate.
  for (const Case& c : {Case{0, 1023, -1}, Case{0, 1025, -1}, Case{2, 1024, -1}, Case{3, 1, -1}, Case{2, 1, 0},
                        Case{2, 1, -1}}) {
    EXPECT_EQ(slot.PutPayload(CSlot::PacketIndex{c.index}, full.data(), c.size), c.rc) << c.index << "/" << c.size;
  }
  // A null payload is refused even with the right size. Only the one last packet counted, so the
  // slot is not complete.
  EXPECT_EQ(slot.PutPayload(CSlot::PacketIndex{0}, nullptr, 1024), -1);
  EXPECT_EQ(slot.GetReceivedCount(), 1);
  EXPECT_EQ(slot.BlockData(), nullptr);  // not complete
}

TEST(SlotTest, MissingRangesListEveryRunOfAbsentPackets) {
  const uint32_t len = 6 * 1024;
  CSlot slot(ToSlot(3), len);
  std::vector<uint16_t> pairs;
  ASSERT_EQ(slot.GetMissingRanges(&pairs), 0);
  // The flat form lists begin/end pairs with the end exclusive, so nothing received yet gives the
  // single run 0 to 6.
  EXPECT_EQ(pairs, (std::vector<uint16_t>{0, 6}));
  ASSERT_EQ(slot.PutPacket(Packet(3, 1, len)), 0);
  ASSERT_EQ(slot.PutPacket(Packet(3, 3, len)), 0);
  ASSERT_EQ(slot.PutPacket(Packet(3, 5, len)), 0);
  std::vector<PacketRange> runs;
  ASSERT_EQ(slot.GetMissingRanges(&runs), 0);
  // With 1, 3 and 5 present, each absent packet forms its own one-packet run; packet 5 is the
  // last, so no run follows it.
  EXPECT_EQ(runs, (std::vector<PacketRange>{{0, 1}, {2, 3}, {4, 5}}));
}

TEST(SlotTest, ResetForgetsWhatArrivedAndStartsOver) {
  CSlot slot(ToSlot(1), 2048);
  ASSERT_EQ(slot.PutPacket(Packet(1, 0, 2048)), 0);
  slot.SetProvider(CGuid(0, 1, 1, 1, 1, 1));
  slot.SetDeadline(99);
  // Reset to a 1024-byte block drops received packets, provider, history and deadline. The new
  // block has one packet, so one put completes it.
  ASSERT_EQ(slot.Reset(ToSlot(2), 1024), 0);
  EXPECT_FALSE(slot.HasPacket(CSlot::PacketIndex{0}));
  EXPECT_EQ(slot.GetReceivedCount(), 0);
  EXPECT_FALSE(slot.HasProvider());
  EXPECT_TRUE(slot.History().empty());
  EXPECT_EQ(slot.GetDeadline(), 0u);
  EXPECT_EQ(slot.PutPacket(Packet(2, 0, 1024)), 0);
  EXPECT_TRUE(slot.IsComplete());
}

TEST(SlotTest, ProvidersCountRepeatsAndKeepAHistory) {
  const CGuid a(0, 1, 0, 0, 1, 1), b(0, 2, 0, 0, 2, 2);
  CSlot slot(ToSlot(1), 1024);
  uint16_t times = 0;
  slot.SetProvider(a);
  slot.SetProvider(a);
  EXPECT_EQ(slot.GetProvider(&times), a);
  // Setting the same provider again raises its repeat count instead of adding history. Switching
  // to b restarts the count at 1 and moves a into the history, while the total counts all three
  // assignments.
  EXPECT_EQ(times, 2);
  slot.SetProvider(b);
  EXPECT_EQ(slot.GetProvider(&times), b);
  EXPECT_EQ(times, 1);
  EXPECT_EQ(slot.History(), std::vector<CGuid>{a});
  EXPECT_EQ(slot.GetTotalScheduled(), 3);

  slot.SetDeadline(500);
  // ClearSche drops the provider and the deadline and appends the provider it dropped, b, to the
  // history.
  slot.ClearSche("test");
  EXPECT_FALSE(slot.HasProvider());
  EXPECT_EQ(slot.GetDeadline(), 0u);
  EXPECT_EQ(slot.History(), (std::vector<CGuid>{a, b}));
  slot.SetProvider(a);
  slot.ClearSche(nullptr);  // already in the history: not listed twice
  EXPECT_EQ(slot.History().size(), 2u);
  slot.ClearHistory();
  EXPECT_TRUE(slot.History().empty());
}

TEST(SlotTest, DeadlineIsPendingUntilItLiesInThePast) {
  tovrek::test::ManualClock clock(1000);
  CSlot slot(ToSlot(1), 1024);
  EXPECT_FALSE(slot.DeadlinePending(clock.now()));
  EXPECT_FALSE(slot.IsTimedOut(clock.now()));
  slot.SetDeadline(1200);
  // Pending holds up to and including the deadline tick, and from the next tick the slot is timed
  // out; a zero deadline is neither.
  EXPECT_TRUE(slot.DeadlinePending(1200));
  EXPECT_FALSE(slot.IsTimedOut(1200));
  EXPECT_FALSE(slot.DeadlinePending(1201));
  EXPECT_TRUE(slot.IsTimedOut(1201));
  slot.SetDeadline(5);  // across the 32-bit wrap
  // Times compare modulo 2^32: 0xFFFFFFF0 is 21 ticks before 5, so the deadline still lies ahead.
  EXPECT_TRUE(slot.DeadlinePending(0xFFFFFFF0u));
}

TEST(SlotTest, LiveSlotCounterFollowsConstructionAndDestruction) {
  std::atomic<int32_t> live{0};
  {
    CSlot a(&live);
    CSlot b(ToSlot(1), 1024, &live);
    // Both constructors that take the counter add one, and each destructor at the end of the block
    // subtracts one.
    EXPECT_EQ(live.load(), 2);
  }
  EXPECT_EQ(live.load(), 0);
}

}  // namespace

namespace {

TEST(SlotAskOrder, PacketAskedBeforeOneThatArrivedIsLostAndAskedAgain) {
  const uint32_t len = 10 * 1024 + 100;  // 11 packets, a short last one
  CSlot slot(ToSlot(4), len);
  std::vector<PacketRange> out;
  uint32_t lost = 0;
  // TakeDue's first argument caps packets and the second caps ranges, and it returns how many
  // packets it marked asked. With 11 packets, a cap of 6 takes 0-5 and the next call takes the
  // other 5.
  EXPECT_EQ(slot.TakeDue(6, 8, &out, &lost), 6u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{0, 6}}));
  EXPECT_EQ(slot.InFlight(), 6u);
  out.clear();
  EXPECT_EQ(slot.TakeDue(100, 8, &out, &lost), 5u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{6, 11}}));
  // All 11 packets are in flight: ten of 1024 bytes plus the 100-byte last one.
  EXPECT_EQ(slot.InFlightBytes(), 10 * 1024u + 100u);

  // 0-2 and 4 arrive; 3 was asked before 4, so it is lost; 5-10 are still on their way.
  for (uint16_t i : {0, 1, 2, 4}) ASSERT_EQ(slot.PutPacket(Packet(4, i, len)), 0);
  // 11 asked minus 4 arrived leaves 7. Packet 3 was asked before 4, so it was counted lost when 4
  // arrived, leaving 6.
  EXPECT_EQ(slot.InFlight(), 6u);
  out.clear();
  EXPECT_EQ(slot.TakeDue(100, 8, &out, &lost), 1u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{3, 4}}));
  // Lost packets become due again, and lost is added to rather than overwritten: 1 here, then 1 +
  // 3 = 4 below.
  EXPECT_EQ(lost, 1u);

  // Packet 8 of the second request arrives: 5-7 are lost, 3 (asked after 8) is not.
  ASSERT_EQ(slot.PutPacket(Packet(4, 8, len)), 0);
  out.clear();
  EXPECT_EQ(slot.TakeDue(100, 8, &out, &lost), 3u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{5, 8}}));
  EXPECT_EQ(lost, 4u);

  // A stall: whatever is in flight counts as lost at once.
  EXPECT_EQ(slot.MarkInFlightLost(), 6u);  // 3, 5, 6, 7, 9, 10
  out.clear();
  EXPECT_EQ(slot.TakeDue(100, 8, &out, &lost), 6u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{3, 4}, {5, 8}, {9, 11}}));
}

TEST(SlotAskOrder, LimitsOnPacketsAndRangesAndForgetting) {
  const uint32_t len = 8 * 1024;
  CSlot slot(ToSlot(1), len);
  for (uint16_t i : {1, 3, 5}) ASSERT_EQ(slot.PutPacket(Packet(1, i, len)), 0);
  std::vector<PacketRange> out;
  // At most two ranges: 0 and 2; the rest stays due.
  EXPECT_EQ(slot.TakeDue(100, 2, &out, nullptr), 2u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{0, 1}, {2, 3}}));
  out.clear();
  EXPECT_EQ(slot.TakeDue(1, 8, &out, nullptr), 1u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{4, 5}}));
  // A new provider starts from what is missing.
  slot.ForgetAsked();
  EXPECT_EQ(slot.InFlight(), 0u);
  out.clear();
  // After ForgetAsked all five missing packets are due again, with 6 and 7 merging into one range.
  EXPECT_EQ(slot.TakeDue(100, 8, &out, nullptr), 5u);
  EXPECT_EQ(out, (std::vector<PacketRange>{{0, 1}, {2, 3}, {4, 5}, {6, 8}}));
  // A complete slot has nothing due; Reset forgets every ask.
  for (uint16_t i : {0, 2, 4, 6, 7}) ASSERT_EQ(slot.PutPacket(Packet(1, i, len)), 0);
  out.clear();
  EXPECT_EQ(slot.TakeDue(100, 8, &out, nullptr), 0u);
  ASSERT_EQ(slot.Reset(ToSlot(2), len), 0);
  EXPECT_EQ(slot.InFlight(), 0u);
  // The reset slot has eight fresh packets, so a cap of three takes exactly three.
  EXPECT_EQ(slot.TakeDue(3, 8, &out, nullptr), 3u);
}

}  // namespace
