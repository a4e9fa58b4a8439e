#pragma once
// Counters the node's heartbeat reports: bytes held in partners' block caches, live
// download slots, partners and members, and packets lost at a full task queue. The swarm engine keeps them up to date; the
// heartbeat only reads them. Relaxed atomics: figures for a log line. One set per engine,
// held in its EngineContext (engine_context.h).

#include <atomic>
#include <cstdint>

namespace tovrek::node {

struct EngineCounters {
  std::atomic<uint32_t> uploadCacheBytes{0};
  std::atomic<int32_t> slots{0};
  std::atomic<int32_t> partners{0};
  std::atomic<int32_t> members{0};
  // Received packets that dispatch could not hand to their task because its queue was full.
  // Data packets are never meant to end here (the download task's queue is sized for the
  // data rate); a count above 0 means a task fell behind, and the heartbeat shows it.
  std::atomic<uint64_t> queueFullDrops{0};
  // Requests for a block whose upload cache had just been replaced for the same partner
  // (it keeps more than two blocks open at once); the heartbeat shows it while above 0.
  std::atomic<uint64_t> cacheRecalls{0};
};

// The nominal bandwidth of this node's link, from its client type: server-class links
// (types 4 and 5) count as 838860800, every other type as 4194304. The buffer and partner
// logic derive partner abilities and cache pacing from it.
constexpr uint32_t LinkBandwidthFor(uint16_t clientType) {
  return clientType == 4 || clientType == 5 ? 0x32000000u : 0x400000u;
}

}  // namespace tovrek::node
