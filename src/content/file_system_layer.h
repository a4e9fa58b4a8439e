#pragma once
// FileSystemLayer: the abstract block store of a game as the fast sync sender reads it.
// CRawFileSystem, which keeps blocks in the game's own files, is its only implementation;
// new code uses the wider IBlockStore (content/block_store.h).

#include <cstdint>

class RingBuffer;

class FileSystemLayer {
 public:
  virtual ~FileSystemLayer() = default;
  // Appends block `blk` to `buffer`; -1 here.
  virtual int ReadFullBlk(uint32_t blk, RingBuffer& buffer);
};
