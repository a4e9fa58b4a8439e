/*
 * Keeps written blocks in a map keyed by block number, with lengths taken from the seed. A write
 * must match its block's length exactly. Reads return only blocks written earlier, and counters
 * record the successful writes and the Flush calls.
 */
#include "content/memory_block_store.h"

#include "buffer/ring_buffer.h"

CMemoryBlockStore::CMemoryBlockStore(const SeedPtr& seed) : m_pSeed(seed) {}

int CMemoryBlockStore::ReadBlock(uint32_t blk, RingBuffer* out) {
  auto it = m_mapBlocks.find(blk);
  if (out == nullptr || it == m_mapBlocks.end()) return -1;
  return out->Add(it->second.data(), static_cast<uint32_t>(it->second.size())) == 0 ? 0 : -1;
}

int CMemoryBlockStore::WriteBlock(uint32_t blk, const uint8_t* data, uint32_t len) {
  const uint32_t want = BlockLength(blk);
  if (m_bFailWrites || data == nullptr || want == 0 || len != want) return -1;
  // A second write of the same block replaces the stored bytes.
  m_mapBlocks[blk].assign(data, data + len);
  ++m_nWrites;
  return 0;
}

uint32_t CMemoryBlockStore::BlockLength(uint32_t blk) const {
  return m_pSeed && blk < m_pSeed->GetBlockCount() ? m_pSeed->GetBlockLen(blk) : 0;
}

uint32_t CMemoryBlockStore::BlockCount() const { return m_pSeed ? m_pSeed->GetBlockCount() : 0; }

int CMemoryBlockStore::Flush() {
  ++m_nFlushes;
  return 0;
}
