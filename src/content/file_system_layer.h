#pragma once
// FileSystemLayer: the abstract block store of a game. CRawFileSystem, which keeps blocks
// in the game's own files, is its only implementation; the reserved slots exist so that
// the interface keeps its shape for stores that never came to be, and fail.

#include <cstdint>
#include <string>

class RingBuffer;

class FileSystemLayer {
 public:
  virtual ~FileSystemLayer() = default;
  virtual int ReservedOpen(const std::string& path);
  virtual int ReservedClose(const std::string& path);
  virtual int ReservedRead(uint32_t blk, void* bytes, uint32_t len);
  virtual int ReservedWrite(uint32_t blk, const void* bytes, uint32_t len);
  // Appends block `blk` to `buffer`; -1 here.
  virtual int ReadFullBlk(uint32_t blk, RingBuffer& buffer);
  virtual int ReservedFlush(uint32_t blk, const void* bytes, uint32_t len);
};
