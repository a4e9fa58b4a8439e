/*
 * Keeps the process-wide count of block-cache bytes and constructs CBtBlkCache as an empty, owning
 * or view buffer. The constructors never add to the count; only the destructor subtracts.
 */
#include "buffer/bt_blk_cache.h"

#include <cstring>

#include "runtime/tee_clock.h"

namespace {
std::atomic<uint32_t> g_total_block_cache_bytes{0};
}  // namespace

uint32_t TotalBlockCacheBytes() { return g_total_block_cache_bytes.load(std::memory_order_relaxed); }

void AddBlockCacheBytes(uint32_t n) { g_total_block_cache_bytes.fetch_add(n, std::memory_order_relaxed); }

void SubBlockCacheBytes(uint32_t n) {
  uint32_t cur = g_total_block_cache_bytes.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    // Clamps at zero: with a count of 100, subtracting 150 stores 0 instead of wrapping.
    // compare_exchange_weak reloads cur on failure and retries.
    next = cur > n ? cur - n : 0;
  } while (!g_total_block_cache_bytes.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

CBtBlkCache::CBtBlkCache(uint32_t nBlockNum)
    : m_nBlockNum(nBlockNum), m_nCreated(tee_get_tick_count()), m_nLastUsed(m_nCreated), m_Key{} {}

CBtBlkCache::CBtBlkCache(uint32_t nBlockNum, uint8_t* data, uint32_t len)
    : RingBuffer(data, len, true),
      m_nBlockNum(nBlockNum),
      m_nCreated(tee_get_tick_count()),
      m_nLastUsed(m_nCreated),
      m_Key{} {}

CBtBlkCache::CBtBlkCache(uint32_t nBlockNum, RingBuffer* source, uint32_t offset, uint32_t count)
    : CBtBlkCache(nBlockNum) {
  assign_part(source, offset, count);
}

CBtBlkCache::~CBtBlkCache() { SubBlockCacheBytes(Capacity()); }
