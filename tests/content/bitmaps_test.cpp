/*
 * Tests CGameBitMap, one bit per block, and CBufferSnapshot, a window of slots from first to first
 * + window - 1. The snapshot keeps its bits in whole bytes aligned to multiples of 8, numbered
 * from the most significant bit. The tests cover setting and searching bits, counts that skip bits
 * outside the window, combining two snapshots over the bytes they share, and a serialised form
 * that Load checks for truncation and size.
 */
#include <gtest/gtest.h>

#include "content/buffer_snapshot.h"
#include "content/game_bit_map.h"

namespace tovrek::test {
namespace {

TEST(GameBitMap, ParseBufferAndSearches) {
  CGameBitMap map;
  // Zero bits is rejected; 9 bits need 2 bytes, so a byte length of 3 is rejected too.
  EXPECT_EQ(map.ParseBuffer(0, nullptr, 0, true), -1);
  EXPECT_EQ(map.ParseBuffer(9, nullptr, 3, true), -1) << "byte length must match";
  ASSERT_EQ(map.ParseBuffer(9, nullptr, 0, true), 0);
  EXPECT_EQ(map.GetSpace(), 2u);
  EXPECT_EQ(map.GetBuffer()[0], 0xFF);
  EXPECT_EQ(map.GetBuffer()[1], 0xFF);
  EXPECT_TRUE(map.IsFull());
  // When no bit is clear, GetFirstEmpty returns the bit count, 9.
  EXPECT_EQ(map.GetFirstEmpty(0), 9);
  ASSERT_EQ(map.ClearBit(8), 0);
  EXPECT_EQ(map.GetFirstEmpty(0), 8);
  EXPECT_FALSE(map.IsFull());
  EXPECT_EQ(map.SetBit(9), -1);
  EXPECT_EQ(map.GetFirstFull(9), -1);
  // A start past the last bit gives -1, while a search that finds nothing gives the bit count.
  EXPECT_EQ(map.GetFirstFull(8), 9) << "no set bit from 8 on";
}

TEST(GameBitMap, EmptyListGivesRuns) {
  CGameBitMap map;
  ASSERT_EQ(map.ParseBuffer(10, nullptr, 0, false), 0);
  for (uint32_t b : {0u, 1u, 6u, 7u, 8u}) map.SetBit(b);
  std::vector<uint32_t> runs;
  ASSERT_EQ(map.GetEmptyList(&runs), 0);
  // Runs come as half-open start and end pairs: the clear bits 2 to 5 and 9 become {2, 6} and {9,
  // 10}.
  EXPECT_EQ(runs, (std::vector<uint32_t>{2, 6, 9, 10}));
  std::string bits;
  map.AppendBits(&bits);
  // AppendBits writes one '1' or '0' per bit, starting at bit 0.
  EXPECT_EQ(bits, "1100001110");
  CGameBitMap none;
  EXPECT_EQ(none.GetEmptyList(&runs), -1);
  EXPECT_FALSE(none.IsSet(0));
}

TEST(Snapshot, ByteLengthAndWindowEdges) {
  struct Case {
    uint32_t first, window, bytes;
  } cases[] = {{13, 3, 1}, {5, 4, 2}, {0, 10, 2}, {5, 10, 2}, {7, 10, 3}, {0, 8, 1}, {8, 9, 2}};
  for (const auto& c : cases) EXPECT_EQ(CBufferSnapshot::ByteLength(c.first, c.window), c.bytes);

  CBufferSnapshot s;
  EXPECT_EQ(s.Set(0, 0, nullptr), -1);
  ASSERT_EQ(s.Set(13, 3, nullptr), 0);
  // Slots 12 and 16 lie outside the window 13 to 15.
  EXPECT_EQ(s.SetBit(12), -1);
  EXPECT_EQ(s.SetBit(16), -1);
  EXPECT_FALSE(s.TestBit(12));
  EXPECT_EQ(s.SetBit(13), 0);
  EXPECT_EQ(s.GetBits()[0], 0x04) << "slot 13 is bit 5 of the byte covering 8-15";
  ASSERT_EQ(s.Copy(s), 0);
  EXPECT_TRUE(s.TestBit(13)) << "copying a snapshot onto itself keeps its bits";
}

TEST(Snapshot, CountsIgnoreBitsOutsideTheWindow) {
  const uint8_t bits[2] = {0xFF, 0xFF};
  CBufferSnapshot s;
  // Both bytes are all ones, but only slots 5 to 10 are counted, giving 6.
  ASSERT_EQ(s.Set(5, 6, bits), 0);  // slots 5..10 over bytes 0..1
  uint32_t n = 0;
  ASSERT_EQ(s.GetFullCount(&n), 0);
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(s.IsFull());
  s.ClearBit(9);
  uint32_t slot = 0;
  ASSERT_EQ(s.FindFirstEmpty(&slot), 0);
  EXPECT_EQ(slot, 9u);
  ASSERT_EQ(s.FindFirstFull(&slot), 0);
  EXPECT_EQ(slot, 5u);
  ASSERT_EQ(s.GetEmptyCount(&n), 0);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(s.FindRandFirstFull(&slot), 0);
  // The random pick is always a set slot in the window, and slot 9 was cleared.
  EXPECT_TRUE(slot == 5 || slot == 8 || slot == 10 || slot == 6 || slot == 7) << slot;

  CBufferSnapshot none;
  ASSERT_EQ(none.Set(3, 4, nullptr), 0);
  EXPECT_EQ(none.FindFirstFull(&slot), -1);
  // Start 9 is past the byte, so -1. Counting MSB-first, bits 2 to 5 of 0xF0 hold two ones, and
  // the first clear bit of 0xE0 is 3.
  EXPECT_EQ(CBufferSnapshot::CountBits(0xFF, 9, 1), -1);
  EXPECT_EQ(CBufferSnapshot::CountBits(0xF0, 2, 4), 2);
  EXPECT_EQ(CBufferSnapshot::FirstClearBit(0xE0, 0, 8), 3);
}

TEST(Snapshot, CombineAlignsByAlignedFirstSlot) {
  CBufferSnapshot a, b, r;
  // The result takes this snapshot's window, and only the bytes shared by both, slots 16 to 31,
  // are combined. So slot 6 in byte 0 stays clear in r.
  ASSERT_EQ(a.Set(5, 20, nullptr), 0);   // bytes cover 0..31
  ASSERT_EQ(b.Set(17, 16, nullptr), 0);  // bytes cover 16..39
  for (uint32_t s : {6u, 17u, 20u}) a.SetBit(s);
  for (uint32_t s : {17u, 21u, 30u}) b.SetBit(s);
  ASSERT_EQ(a.Or(b, &r), 0);
  EXPECT_EQ(r.GetFirstSlot(), 5u);
  EXPECT_EQ(r.GetWinSize(), 20u);
  for (uint32_t s : {17u, 20u, 21u}) EXPECT_TRUE(r.TestBit(s)) << s;
  EXPECT_FALSE(r.TestBit(6)) << "only the overlapping bytes reach the result";
  EXPECT_FALSE(r.TestBit(30)) << "outside the result's window";
  ASSERT_EQ(a.And(b, &r), 0);
  EXPECT_TRUE(r.TestBit(17));
  EXPECT_FALSE(r.TestBit(6));
  EXPECT_FALSE(r.TestBit(20));
  // With b first, the result starts at 17. Slot 17 is set in both, so Xor clears it, while 20 and
  // 30 are set in only one.
  ASSERT_EQ(b.Xor(a, &r), 0);  // other direction: this starts later
  EXPECT_EQ(r.GetFirstSlot(), 17u);
  EXPECT_TRUE(r.TestBit(20));
  EXPECT_FALSE(r.TestBit(17));
  EXPECT_TRUE(r.TestBit(30));

  ASSERT_EQ(a.AndOrXor(b, CBufferSnapshot::kOr), 0);
  EXPECT_TRUE(a.TestBit(21));
  EXPECT_TRUE(a.TestBit(6)) << "in place, bytes outside the overlap keep their value";

  CBufferSnapshot far;
  ASSERT_EQ(far.Set(64, 8, nullptr), 0);
  far.SetBit(64);
  // far covers slots 64 to 71 and shares no byte with a, so both forms fail and a is left
  // unchanged.
  EXPECT_EQ(a.AndOrXor(far, CBufferSnapshot::kOr), -1);
  EXPECT_EQ(a.Or(far, &r), -1);
  EXPECT_FALSE(a.TestBit(24));

  // Not writes the complement of the window into r; Invert flips r in place.
  ASSERT_EQ(a.Not(&r), 0);
  EXPECT_FALSE(r.TestBit(6));
  EXPECT_TRUE(r.TestBit(7));
  EXPECT_EQ(r.GetFirstSlot(), 5u);
  ASSERT_EQ(r.Invert(), 0);
  EXPECT_TRUE(r.TestBit(6));
}

TEST(Snapshot, SerialiseAndLoad) {
  CBufferSnapshot s;
  ASSERT_EQ(s.Set(7, 10, nullptr), 0);
  s.SetBit(7);
  s.SetBit(16);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(s.Serialize(&bytes), 0);
  // 12 header bytes hold big-endian first slot, window and byte count, followed by the 3 bit
  // bytes.
  ASSERT_EQ(bytes.size(), 12u + 3u);
  EXPECT_EQ(bytes[3], 7);
  EXPECT_EQ(bytes[7], 10);
  EXPECT_EQ(bytes[11], 3);

  CBufferSnapshot back;
  size_t used = 0;
  ASSERT_EQ(back.Load(bytes.data(), bytes.size(), &used), 0);
  EXPECT_EQ(used, bytes.size());
  EXPECT_TRUE(back.TestBit(7));
  EXPECT_TRUE(back.TestBit(16));
  uint32_t n = 0;
  back.GetFullCount(&n);
  EXPECT_EQ(n, 2u);

  // Load rejects every truncation of the serialised bytes.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(back.Load(part.data(), part.size()), -1) << cut;
  }
  std::vector<uint8_t> short_count = bytes;
  short_count[11] = 2;  // fewer bytes than the window needs
  EXPECT_EQ(back.Load(short_count.data(), short_count.size()), -1);
  std::vector<uint8_t> huge = bytes;
  // A byte count that differs from what the window needs is rejected.
  huge[4] = 0xFF;  // window of ~4 G slots with 3 bytes present
  EXPECT_EQ(back.Load(huge.data(), huge.size()), -1);
}

}  // namespace
}  // namespace tovrek::test
