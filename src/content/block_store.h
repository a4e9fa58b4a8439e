#pragma once
// IBlockStore: where the blocks of one game live, as the swarm's buffer manager sees them.
// CRawFileSystem keeps them in the game's own files; CMemoryBlockStore keeps them in memory
// for tests. Blocks are addressed by their game-wide index and are always read and written
// whole. Implementations say which threads may call them.

#include <cstdint>

class RingBuffer;

class IBlockStore {
 public:
  virtual ~IBlockStore() = default;
  // Appends block `blk` to `out`; 0, or -1 (nothing appended) when the block does not
  // exist or cannot be read in full.
  virtual int ReadBlock(uint32_t blk, RingBuffer* out) = 0;
  // Stores block `blk`; `len` must be BlockLength(blk). 0 or -1.
  virtual int WriteBlock(uint32_t blk, const uint8_t* data, uint32_t len) = 0;
  // Length of block `blk`, 0 for an index the game does not have.
  virtual uint32_t BlockLength(uint32_t blk) const = 0;
  virtual uint32_t BlockCount() const = 0;
  // Makes every block written so far durable. 0 or -1.
  virtual int Flush() = 0;
};
