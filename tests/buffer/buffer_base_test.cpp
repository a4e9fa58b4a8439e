/*
 * Tests CBufferBase, a cursor over a byte window with a position and a limit. Fields are written
 * big-endian and read back after Flip. A read or write that would pass the limit does not move the
 * position; it sets the failed flag and reads yield 0 or empty. The last test covers CBtBlkCache:
 * its tick stamps, its sub-views that freeze the parent, and the global block-cache byte counter.
 */
#include "buffer/buffer_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "buffer/bt_blk_cache.h"
#include "buffer/ref.h"
#include "support/manual_clock.h"

namespace {

TEST(BufferBaseTest, RoundTripInNetworkOrder) {
  CBufferBase b(64);
  b.PutU8(0xAB);
  b.PutU16(0x1234);
  b.PutU32(0x01020304);
  b.PutU64(0x0102030405060708ull);
  b.PutString("tov");
  b.PutBytes("xy", 2);
  EXPECT_FALSE(b.Failed());
  // PutString writes a two-byte length before the characters, so "tov" becomes 0, 3, 't', 'o',
  // 'v'.
  const uint8_t want[] = {0xAB, 0x12, 0x34, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 3, 't', 'o', 'v', 'x', 'y'};
  ASSERT_EQ(b.Position(), sizeof want);
  EXPECT_EQ(0, std::memcmp(b.Data(), want, sizeof want));

  b.Flip();
  EXPECT_EQ(b.Remaining(), sizeof want);
  // Peek reads at an absolute offset and does not move the position: offset 1 is the U16 after the
  // U8, and offset 7 is 1 + 2 + 4.
  EXPECT_EQ(b.PeekU16(1), 0x1234);
  EXPECT_EQ(b.PeekU64(7), 0x0102030405060708ull);
  EXPECT_EQ(b.GetU8(), 0xAB);
  EXPECT_EQ(b.GetU16(), 0x1234);
  EXPECT_EQ(b.GetU32(), 0x01020304u);
  EXPECT_EQ(b.GetU64(), 0x0102030405060708ull);
  EXPECT_EQ(b.GetString(), "tov");
  auto rest = b.GetBytesAlloc(2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.get()), 2), "xy");
  EXPECT_EQ(b.Remaining(), 0u);
  EXPECT_FALSE(b.Failed());
}

TEST(BufferBaseTest, ShortReadsNeverPassTheLimit) {
  // The window covers 5 of 8 bytes: nothing beyond the limit may be read.
  uint8_t mem[8] = {0, 9, 'a', 'b', 'c', 0xEE, 0xEE, 0xEE};
  CBufferBase b(static_cast<const void*>(mem), 5);
  EXPECT_FALSE(b.HasRoom(0));
  EXPECT_FALSE(b.HasRoom(6));
  // PeekU32 at 2 would need bytes 2 to 5, but the limit is 5, so it yields 0.
  EXPECT_EQ(b.PeekU32(2), 0u);
  EXPECT_EQ(b.GetString(), "");  // declares 9 characters, 3 present
  EXPECT_TRUE(b.Failed());
  EXPECT_EQ(b.Position(), 0u);
  EXPECT_EQ(b.GetBytesAlloc(6), nullptr);
  // The failed GetString left the position at 0, so GetU32 reads 0, 9, 'a', 'b'. The GetU16 after
  // it would need bytes 4 and 5 and yields 0.
  EXPECT_EQ(b.GetU32(), 0x0009'6162u);
  EXPECT_EQ(b.GetU16(), 0u);
  EXPECT_EQ(b.Position(), 4u);
  b.PutU8(1);  // read-only window
  EXPECT_EQ(mem[4], 'c');
}

TEST(BufferBaseTest, CompactAndClear) {
  CBufferBase b(nullptr, 8, true);
  EXPECT_EQ(b.PeekU32(0), 0u);  // allocated memory starts zeroed
  b.PutU32(0x11223344);
  b.PutU32(0x55667788);
  b.PutU8(1);  // no room
  EXPECT_TRUE(b.Failed());
  b.Flip();
  b.GetU16();
  // Two of the eight bytes were read. Compact moves the other six to the front, sets the position
  // to 6 and the limit back to 8, and the next Flip starts at 0x3344.
  b.Compact();
  EXPECT_EQ(b.Position(), 6u);
  EXPECT_EQ(b.Limit(), 8u);
  b.Flip();
  EXPECT_EQ(b.GetU16(), 0x3344);
  b.Clear();
  EXPECT_EQ(b.Remaining(), 8u);
}

TEST(BtBlkCacheTest, StampsTicksAndKeepsCounterAtOrAboveZero) {
  tovrek::test::ManualClock clock(5000);
  // The counter is process-wide and clamps at zero instead of wrapping, so subtracting a huge
  // amount resets it before the test.
  SubBlockCacheBytes(0xFFFFFFFFu);
  ASSERT_EQ(TotalBlockCacheBytes(), 0u);
  {
    auto* data = static_cast<uint8_t*>(std::malloc(1024));
    std::memset(data, 7, 1024);
    auto block = tovrek::MakeRef<CBtBlkCache>(3u, data, 1024u);
    AddBlockCacheBytes(1024);
    EXPECT_EQ(block->m_nBlockNum, 3u);
    EXPECT_EQ(block->m_nCreated, 5000u);
    EXPECT_EQ(block->m_nLastUsed, 5000u);
    EXPECT_EQ(block->m_Key[19], 0);
    clock.Advance(10);
    {
      // A 24-byte view at offset 1000 of the block freezes the block while the view lives and is
      // stamped with the clock's current tick.
      CBtBlkCache part(3, block.get(), 1000, 24);
      EXPECT_EQ(part.Length(), 24u);
      EXPECT_EQ(part.m_nCreated, 5010u);
      EXPECT_TRUE(block->IsFrozen());
    }
    EXPECT_FALSE(block->IsFrozen());
    EXPECT_EQ(TotalBlockCacheBytes(), 1000u);  // the view took its 24 bytes off
  }
  EXPECT_EQ(TotalBlockCacheBytes(), 0u);  // 1000 - 1024 stops at zero
}

}  // namespace
