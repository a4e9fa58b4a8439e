#pragma once
// CMemoryBlockStore: an IBlockStore in memory, shaped by a seed (block count and lengths),
// for tests of code that reads and writes blocks. A block that was never written cannot be
// read. Writes can be made to fail, to test what callers do with a full disk. One thread
// at a time.

#include <cstdint>
#include <map>
#include <vector>

#include "content/block_store.h"
#include "content/seed_info.h"

class CMemoryBlockStore : public IBlockStore {
 public:
  explicit CMemoryBlockStore(const SeedPtr& seed);

  int ReadBlock(uint32_t blk, RingBuffer* out) override;
  int WriteBlock(uint32_t blk, const uint8_t* data, uint32_t len) override;
  uint32_t BlockLength(uint32_t blk) const override;
  uint32_t BlockCount() const override;
  int Flush() override;

  // While set, every write fails and stores nothing.
  void SetFailWrites(bool fail) { m_bFailWrites = fail; }
  uint32_t WriteCount() const { return m_nWrites; }
  uint32_t FlushCount() const { return m_nFlushes; }

 private:
  SeedPtr m_pSeed;
  std::map<uint32_t, std::vector<uint8_t>> m_mapBlocks;
  bool m_bFailWrites = false;
  uint32_t m_nWrites = 0;
  uint32_t m_nFlushes = 0;
};
