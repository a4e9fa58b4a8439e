// The block store contract, held by the store over game files and by the in-memory fake
// alike, so tests written against the fake say something about the real store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "buffer/ring_buffer.h"
#include "content/memory_block_store.h"
#include "content/raw_file_system.h"
#include "seed_test_util.h"
#include "support/temp_dir.h"

namespace tovrek::test {
namespace {

// The block size; each file's blocks are counted from the start of that file.
constexpr uint32_t kB = 3072;

std::vector<uint8_t> Block(uint32_t len, uint8_t fill) { return std::vector<uint8_t>(len, fill); }

// Runs the same checks on any IBlockStore, so the raw and memory stores must answer alike.
void ExpectContract(IBlockStore& store) {
  // Files: \a 2 blocks (3072, 3072+1000), \d\b 1 block of 10.
  ASSERT_EQ(store.BlockCount(), 3u);
  EXPECT_EQ(store.BlockLength(0), kB);
  // The remainder of \a, 1000 bytes, is joined onto its last block rather than made into a block
  // of its own; \d\b starts a new block.
  EXPECT_EQ(store.BlockLength(1), kB + 1000);
  EXPECT_EQ(store.BlockLength(2), 10u);
  EXPECT_EQ(store.BlockLength(3), 0u);

  const std::vector<uint8_t> b1 = Block(kB + 1000, 0x11), b2 = Block(10, 0x22);
  // WriteBlock accepts only the block's exact length.
  EXPECT_EQ(store.WriteBlock(1, b1.data(), kB), -1) << "wrong length";
  EXPECT_EQ(store.WriteBlock(3, b2.data(), 10), -1) << "no such block";
  EXPECT_EQ(store.WriteBlock(1, b1.data(), kB + 1000), 0);
  EXPECT_EQ(store.WriteBlock(2, b2.data(), 10), 0);
  EXPECT_EQ(store.Flush(), 0);

  RingBuffer out;
  EXPECT_EQ(store.ReadBlock(1, &out), 0);
  EXPECT_EQ(store.ReadBlock(2, &out), 0);  // appends
  ASSERT_EQ(out.Length(), kB + 1000 + 10);
  EXPECT_EQ(std::vector<uint8_t>(out.Data(), out.Data() + kB + 1000), b1);
  EXPECT_EQ(out.Data()[kB + 1000], 0x22);
  const uint32_t before = out.Length();
  EXPECT_EQ(store.ReadBlock(3, &out), -1);
  EXPECT_EQ(out.Length(), before) << "a failed read appends nothing";
}

TEST(BlockStore, RawAndMemoryStoresKeepOneContract) {
  // The listed directory \d holds \d\b.
  SeedPtr seed = MakeSeed(kB, {"\\d"}, {{"\\a", 2 * kB + 1000}, {"\\d\\b", 10}});
  TempDir dir;
  CRawFileSystem raw;
  raw.Init(dir.str(), seed);
  CMemoryBlockStore memory(seed);
  for (IBlockStore* store : {static_cast<IBlockStore*>(&raw), static_cast<IBlockStore*>(&memory)}) {
    SCOPED_TRACE(store == &memory ? "memory" : "raw");
    ExpectContract(*store);
  }
  // The raw store writes file \a at its full size under the root.
  EXPECT_EQ(std::filesystem::file_size(dir / "a"), 2 * kB + 1000);
  memory.SetFailWrites(true);
  const std::vector<uint8_t> b0 = Block(kB, 1);
  EXPECT_EQ(memory.WriteBlock(0, b0.data(), kB), -1);
  RingBuffer out;
  // With SetFailWrites on, writes fail, so block 0 is never stored and cannot be read.
  EXPECT_EQ(memory.ReadBlock(0, &out), -1) << "a block never written cannot be read";
}

}  // namespace
}  // namespace tovrek::test
