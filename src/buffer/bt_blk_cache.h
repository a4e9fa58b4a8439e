#pragma once
// CBtBlkCache: a RingBuffer holding one content block plus the bookkeeping of the block
// caches (block number, creation and last-use ticks, the 20-byte key of the game it belongs
// to). It is either an owning buffer with the block's bytes or a zero-copy view into
// another cache's block.
//
// Threads: as RingBuffer; the cache owners lock at their own level. Ownership: behind
// tovrek::Ref<CBtBlkCache>; the destructor takes its capacity off the process-wide
// block-cache byte counter.

#include <atomic>
#include <cstdint>

#include "buffer/ring_buffer.h"

class CBtBlkCache : public RingBuffer {
 public:
  static constexpr uint32_t kKeyLen = 20;

  explicit CBtBlkCache(uint32_t nBlockNum);
  // Adopts `data` (from std::malloc) as the block's owned bytes.
  CBtBlkCache(uint32_t nBlockNum, uint8_t* data, uint32_t len);
  // A view of `count` bytes of `source`, `offset` bytes after its data start. When the
  // view cannot be made (see RingBuffer::assign_part) the cache stays empty.
  CBtBlkCache(uint32_t nBlockNum, RingBuffer* source, uint32_t offset, uint32_t count);
  ~CBtBlkCache() override;

  uint32_t m_nBlockNum;
  uint32_t m_nCreated;
  uint32_t m_nLastUsed;
  uint8_t m_Key[kKeyLen];
};

// Process-wide count of block-cache bytes: the cache loaders add the size of each block
// they load and every CBtBlkCache takes its capacity off when it goes. It never goes below
// zero. Atomic, so loaders and destructors on different threads need no lock.
uint32_t TotalBlockCacheBytes();
void AddBlockCacheBytes(uint32_t n);
void SubBlockCacheBytes(uint32_t n);
