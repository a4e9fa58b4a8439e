// GameBufferManager, serving side of the swarm's data path: partners' whole-block and
// packet-range requests, answered only from the requester's two block caches, in packets
// of at most 1024 bytes, within the node's upload budget.
//
// Requests come from the network: a slot outside the game, a range past a block's end, an
// odd range list or a request with thousands of items is cut to what the game holds and to
// kMaxItemsPerRequest items, and every packet index is sent at most once per item, so one
// datagram never costs more than a few blocks of disk reads and sends.
#include <cstring>

#include "buffer/buffer_base.h"
#include "buffer/bt_blk_cache.h"
#include "net/datagram_source.h"
#include "node/engine_context.h"
#include "node/node_services.h"
#include "node/peer_wire.h"
#include "node/speed_limiter.h"
#include "protocol/data_packets.h"
#include "protocol/message_type.h"
#include "protocol/sync_packets.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "swarm/buffer_owner.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/member_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/swarm_parts.h"

namespace {
constexpr int kProtoTcp = 0;
constexpr char kCacheModule[] = "PCACHE";
// A cache is replaced no sooner than its block takes at a 32nd of the link's bandwidth.
constexpr uint32_t kPacingShare = 32;
constexpr uint32_t kMinPacingMs = 100;
constexpr CPeerPartner::CacheId kCaches[2] = {CPeerPartner::kCacheA, CPeerPartner::kCacheB};
}  // namespace

bool GameBufferManager::Traced() const {
  if (!m_pParts || !m_pParts->node) return false;
  const uint32_t chosen = m_pParts->node->Context().shell.showSchGame.load(std::memory_order_relaxed);
  return chosen != 0 && chosen == m_pOwner->GetGameId();
}

uint32_t GameBufferManager::NominalBandwidth() const {
  if (!m_pParts || !m_pParts->node) return tovrek::node::LinkBandwidthFor(1);
  return m_pParts->node->Context().linkBandwidth.load(std::memory_order_relaxed);
}

bool GameBufferManager::FastLink() const { return NominalBandwidth() == tovrek::node::LinkBandwidthFor(4); }

bool GameBufferManager::MayUpload(uint32_t slot, uint32_t len) {
  uint32_t budget = 0;
  if (m_pParts->node->SpeedLimiter().MayUpload(&budget)) return true;
  if (Traced()) TEE_LOG_AT(LOG_DEBUG, kCacheModule, "[Slot:%u] nBlkLen:%u Can't upload\n", slot, len);
  return false;
}

CBtBlkCache* GameBufferManager::CacheHolding(CPeerPartner* partner, uint32_t slot) {
  if (!partner) return nullptr;
  for (CPeerPartner::CacheId id : kCaches) {
    CBtBlkCache* cache = partner->Cache(id).get();
    if (cache && cache->m_nBlockNum == slot) return cache;
  }
  return nullptr;
}

int GameBufferManager::FillCache(IBlockStore& store, CBtBlkCache* cache, uint32_t slot, uint32_t len) {
  const uint32_t before = cache->Capacity();
  cache->Reset();
  if (store.ReadBlock(slot, cache) != 0 || cache->Length() != len) {
    cache->Reset();
    return -1;
  }
  // The counter follows the cache's capacity, which is what its destructor takes off.
  if (cache->Capacity() > before) AddBlockCacheBytes(cache->Capacity() - before);
  return 0;
}

int GameBufferManager::LoadCache(CBtBlkCache* cache, uint32_t slot, uint32_t len) {
  if (FillCache(Store(), cache, slot, len) != 0) return -1;
  const uint32_t now = tee_get_tick_count();
  cache->m_nBlockNum = slot;
  cache->m_nCreated = now;
  cache->m_nLastUsed = now;
  return 0;
}

void GameBufferManager::NoteEviction(CPeerPartner* partner, uint32_t evicted, uint32_t wanted, uint32_t now) {
  for (int i = 0; i < 2; ++i) {
    if (partner->m_nEvicted[i] == wanted && now - partner->m_nEvictedAt[i] < kRecallWindowMs) {
      // The partner wants back a block it made us drop: it keeps more than two open.
      ++partner->m_nCacheRecalls;
      m_pParts->node->Context().counters.cacheRecalls.fetch_add(1, std::memory_order_relaxed);
      partner->m_nEvicted[i] = UINT32_MAX;
    }
  }
  partner->m_nEvicted[1] = partner->m_nEvicted[0];
  partner->m_nEvictedAt[1] = partner->m_nEvictedAt[0];
  partner->m_nEvicted[0] = evicted;
  partner->m_nEvictedAt[0] = now;
}

int GameBufferManager::CachePlace(CPeerPartner* partner, uint32_t slot, uint32_t len, uint32_t now, int* place,
                                  bool* evict) {
  *evict = false;
  for (int i = 0; i < 2; ++i) {
    if (!partner->Cache(kCaches[i])) {
      *place = i;
      return 0;
    }
  }
  // Both caches hold other blocks: the one that served least per unit of its life goes.
  uint64_t weight[2];
  for (int i = 0; i < 2; ++i) {
    const CBtBlkCache& c = *partner->Cache(kCaches[i]);
    uint32_t age = now - c.m_nCreated;
    if (age == 0) age = 1;
    weight[i] = uint64_t{c.Length()} * 10000 / age;
  }
  const int victim = weight[1] < weight[0] ? 1 : 0;
  const CBtBlkCache& cache = *partner->Cache(kCaches[victim]);
  uint64_t delay = uint64_t{cache.Length()} * 1000 / (NominalBandwidth() / kPacingShare);
  if (delay == 0) delay = kMinPacingMs;
  const uint32_t lived = now - cache.m_nCreated;
  // A partner on this machine's own network takes blocks at the LAN's rate.
  const bool lanRate = partner->m_bLan && m_pParts->node->Context().swarm.lanAtLinkRate.load(std::memory_order_relaxed);
  if (!FastLink() && !lanRate && lived < delay) {
    // The shell's show_delay traces every held-back response, whatever game is chosen.
    if (Traced() || m_pParts->node->Context().shell.showDelay.load(std::memory_order_relaxed)) {
      TEE_CONSOLE("%s:Slot:%u(Len:%u) Too fast:%u want delay:%ums\n", m_pParts->node->OwnRecord().guid.ToText().c_str(),
                  slot, len, lived, static_cast<unsigned>(delay));
    }
    return -1;
  }
  *place = victim;
  *evict = true;
  return 0;
}

int GameBufferManager::ReLoadPartnerCache(uint32_t slot, CPeerPartner* partner) {
  if (!m_pSeedInfo || !partner || !m_pBitmap || !m_pBitmap->TestBit(slot)) return -1;
  const uint32_t len = m_pSeedInfo->GetBlockLen(slot);
  if (len == 0) return -1;
  if (!m_pParts || !m_pParts->node) {
    TEE_LOG_AT(LOG_ERR, kCacheModule, "Game:%u [Slot:%u] nBlkLen:%u GetSysPeer Err!\n", m_pOwner->GetGameId(), slot,
               len);
    return -1;
  }
  if (CacheHolding(partner, slot)) return 0;
  const uint32_t now = tee_get_tick_count();
  int place = 0;
  bool evict = false;
  if (CachePlace(partner, slot, len, now, &place, &evict) != 0) return -1;
  tovrek::Ref<CBtBlkCache>& held = partner->Cache(kCaches[place]);
  if (!evict) {
    auto cache = tovrek::MakeRef<CBtBlkCache>(slot);
    if (LoadCache(cache.get(), slot, len) != 0) {
      TEE_LOG_AT(LOG_ERR, kCacheModule, "Game:%u [Slot:%u] nBlkLen:%u Can't ReadFrom Disk\n", m_pOwner->GetGameId(),
                 slot, len);
      return -1;
    }
    held = std::move(cache);
    return 0;
  }
  NoteEviction(partner, held->m_nBlockNum, slot, now);
  if (LoadCache(held.get(), slot, len) != 0) {
    TEE_LOG_AT(LOG_ERR, kCacheModule, "Game:%u [Slot:%u] nBlkLen:%u Can't ReplaceFrom Disk\n",
               m_pOwner->GetGameId(), slot, len);
    held.reset();
    return -1;
  }
  return 0;
}

// The data packets of one request for one partner leave in runs: one call into the node
// per run instead of one per 1024-byte packet (the node sends a run with sendmmsg). Over
// UDP the run writes each datagram itself, from the block cache into the socket's send
// area, while the caller holds the cache: no packet object, one payload copy. Over TCP
// each packet is queued on the connection, so it must own its payload.
class GameBufferManager::PacketRun final : public IDatagramSource {
 public:
  static constexpr size_t kRunLen = 64;
  PacketRun(INodeServices& node, const IBufferOwner& game, const CInetAddr& to, const CBtBlkCache& cache,
            uint32_t slot)
      : m_Node(node), m_To(to), m_Cache(cache), m_nSlot(slot), m_nPackets(PacketCount(cache.Length())) {
    game.GetGameHash(m_Hash);
  }
  ~PacketRun() override { Flush(); }
  PacketRun(const PacketRun&) = delete;
  PacketRun& operator=(const PacketRun&) = delete;

  // False when the run could not be handed over (the packet is dropped with it).
  bool Add(uint32_t index, uint32_t size) {
    m_Items[m_nCount++] = Item{static_cast<uint16_t>(index), static_cast<uint16_t>(size)};
    return m_nCount < kRunLen || Flush();
  }
  bool Flush() {
    if (m_nCount == 0) return true;
    int rc = 0;
    if (m_To.IsTcp()) {
      for (size_t i = 0; i < m_nCount && rc == 0; ++i) rc = m_Node.SendPacket(MakePacket(i), m_To, kProtoTcp);
    } else {
      rc = m_Node.SendDatagrams(*this, m_To) < 0 ? -1 : 0;
    }
    m_nCount = 0;
    return rc == 0;
  }

  size_t Count() const override { return m_nCount; }
  int Write(size_t i, CBufferBase& out) const override {
    const Item& item = m_Items[i];
    return CDataPacket::Write(out, m_Hash, m_nSlot, item.index, m_nPackets, Payload(item), item.size);
  }

 private:
  struct Item {
    uint16_t index;
    uint16_t size;
  };
  const uint8_t* Payload(const Item& item) const { return m_Cache.Data() + uint64_t{item.index} * kPacketLen; }
  tovrek::Ref<CPacketBase> MakePacket(size_t i) const {
    const Item& item = m_Items[i];
    auto packet = tovrek::MakeRef<CDataPacket>(m_Hash, m_nSlot, item.index, Payload(item), item.size);
    packet->nCount = m_nPackets;
    return packet;
  }

  INodeServices& m_Node;
  const CInetAddr m_To;
  const CBtBlkCache& m_Cache;
  uint8_t m_Hash[20];
  const uint32_t m_nSlot;
  const uint16_t m_nPackets;
  Item m_Items[kRunLen];
  size_t m_nCount = 0;
};

uint32_t GameBufferManager::ChargeDataPacket(const CBtBlkCache& cache, uint32_t slot, uint32_t index,
                                             CPeerPartner* partner) {
  const uint32_t len = m_pSeedInfo ? m_pSeedInfo->GetBlockLen(slot) : 0;
  if (!MayUpload(slot, len)) return 0;
  const uint32_t size = PacketSize(len, index);
  if (size == 0) return 0;
  const uint64_t end = uint64_t{index} * kPacketLen + size;
  if (cache.Length() != len || end > cache.Length()) return 0;
  m_pParts->node->SpeedLimiter().ChargeUpload(size);
  if (partner) {
    partner->AddSent(size, tee_get_tick_count());
    m_pParts->partners->NotePacket(*partner, 1, 0);
  }
  m_Statistics.AddUpload(size);
  return size;
}

int GameBufferManager::SendPackToNet(const CBtBlkCache& cache, uint32_t slot, uint32_t index, const CInetAddr& to,
                                     CPeerPartner* partner) {
  const uint32_t size = ChargeDataPacket(cache, slot, index, partner);
  if (size == 0) return -1;
  PacketRun run(*m_pParts->node, *m_pOwner, to, cache, slot);
  return run.Add(index, size) && run.Flush() ? 0 : -1;
}

int GameBufferManager::SendBlock(const CBtBlkCache& cache, uint32_t slot, const CInetAddr& to,
                                 CPeerPartner* partner) {
  const uint32_t count = PacketCount(cache.Length());
  PacketRun run(*m_pParts->node, *m_pOwner, to, cache, slot);
  int sent = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = ChargeDataPacket(cache, slot, i, partner);
    if (size == 0 || !run.Add(i, size)) break;
    ++sent;
  }
  return sent;
}

int GameBufferManager::SendPacketRanges(const CBtBlkCache& cache, uint32_t slot, const std::vector<uint16_t>& ranges,
                                        const CInetAddr& to, CPeerPartner* partner) {
  if (ranges.empty() || ranges.size() % 2 != 0) return -1;
  const uint32_t count = PacketCount(cache.Length());
  // Ranges may overlap or repeat; each index goes once, and no item sends more than the
  // block holds however its list was made.
  std::vector<bool> done(count, false);
  PacketRun run(*m_pParts->node, *m_pOwner, to, cache, slot);
  int sent = 0;
  // Thousands of overlapping ranges would otherwise cost their lengths times over in
  // indexes already sent: the walk is cut at what one pass over the block costs, twice.
  uint64_t steps = 2ull * count + ranges.size();
  for (size_t k = 0; k + 1 < ranges.size() && steps > 0; k += 2, --steps) {
    const uint32_t first = ranges[k];
    const uint32_t end = ranges[k + 1] < count ? ranges[k + 1] : count;
    for (uint32_t i = first; i < end && steps > 0; ++i, --steps) {
      if (done[i]) continue;
      done[i] = true;
      const uint32_t size = ChargeDataPacket(cache, slot, i, partner);
      if (size == 0 || !run.Add(i, size)) return sent;
      ++sent;
    }
  }
  return sent;
}

int GameBufferManager::SendRawBlock(uint32_t blk, const CInetAddr& to) {
  if (!m_pSeedInfo || !m_pParts || !m_pParts->node || !to.IsTcp() || !HasBlock(blk)) return -1;
  const uint32_t len = m_pSeedInfo->GetBlockLen(blk);
  if (len == 0) return -1;
  if (Disk()) return SubmitRawRead(blk, len, to) ? 0 : -1;
  RingBuffer block;
  if (Store().ReadBlock(blk, &block) != 0 || block.Length() != len) return -1;
  return SendRawBytes(block, to);
}

int GameBufferManager::SendRawBytes(const RingBuffer& block, const CInetAddr& to) {
  uint8_t hash[20];
  m_pOwner->GetGameHash(hash);
  auto packet = tovrek::MakeRef<CRawDataPacket>(MESSAGE_BLOCK_DATA, hash, block.Data(), block.Length());
  m_Statistics.AddUpload(block.Length());
  return m_pParts->node->SendPacket(std::move(packet), to, kProtoTcp) == 0 ? 0 : -1;
}

int GameBufferManager::HandleDataSlotReqPacket(const CDataSlotReqPacket& req, const CInetAddr& from,
                                               CPeerPartner* partner) {
  if (!m_pParts || !m_pParts->node) return -1;
  if (Traced()) TEE_CONSOLE("HandleDataSlotReqPacket :%s\n", req.ToString().c_str());
  const uint32_t now = tee_get_tick_count();
  if (m_pParts->members) m_pParts->members->NoteRequest(FromGuidRecord(req.Guid), now);
  if (!m_pParts->partners) return -1;
  if (!partner) partner = m_pParts->partners->FindPartner(FromGuidRecord(req.Guid), from);
  if (!partner || !m_pSeedInfo || !m_pBitmap) return -1;
  const uint32_t count = m_pSeedInfo->GetBlockCount();
  uint32_t items = 0;
  for (const CDataSlotReqPacket::Item& item : req.Items) {
    if (++items > kMaxItemsPerRequest) break;
    const uint64_t slot64 = uint64_t{req.nBaseSlot} + item.nOffset;
    if (slot64 >= count) continue;
    const uint32_t slot = static_cast<uint32_t>(slot64);
    const uint32_t len = m_pSeedInfo->GetBlockLen(slot);
    if (!m_pBitmap->TestBit(slot) || len == 0) continue;
    if (!MayUpload(slot, len)) continue;
    if (PrepareCache(slot, partner, from, nullptr) != 0) continue;
    if (CBtBlkCache* cache = CacheHolding(partner, slot)) {
      cache->m_nLastUsed = now;
      SendBlock(*cache, slot, from, partner);
    }
  }
  if (IsFinished()) m_pParts->partners->TouchPartner(from);
  return 0;
}

int GameBufferManager::HandleDataPktReqPacket(const CDataPktReqPacket& req, const CInetAddr& from,
                                              CPeerPartner* partner) {
  if (!m_pSeedInfo || !m_pBitmap) return -1;
  if (!m_pParts || !m_pParts->node) return -1;
  // The shell's show_push traces every piece request a partner sends us.
  if (Traced() || m_pParts->node->Context().shell.showPush.load(std::memory_order_relaxed)) {
    TEE_CONSOLE("HandleDataPktReqPacket :%s\n", req.ToString().c_str());
  }
  const uint32_t now = tee_get_tick_count();
  if (!m_pParts->members) return -1;
  m_pParts->members->NoteRequest(FromGuidRecord(req.Guid), now);
  if (!m_pParts->partners) return -1;
  if (!partner) partner = m_pParts->partners->FindPartner(FromGuidRecord(req.Guid), from);
  if (!partner) {
    if (Traced()) TEE_CONSOLE("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE No this Partner :%s!\n", from.ToString().c_str());
    return -1;
  }
  const uint32_t count = m_pSeedInfo->GetBlockCount();
  uint32_t items = 0;
  for (const CDataPktReqPacket::Item& item : req.Items()) {
    if (++items > kMaxItemsPerRequest) break;
    const uint32_t slot = item.nSlot;
    if (slot >= count || !m_pBitmap->TestBit(slot)) continue;
    const uint32_t len = m_pSeedInfo->GetBlockLen(slot);
    if (len == 0 || !MayUpload(slot, len)) continue;
    if (PrepareCache(slot, partner, from, &item.Ranges) != 0) continue;
    CBtBlkCache* cache = CacheHolding(partner, slot);
    if (!cache) continue;
    if (cache->Length() != len) {
      TEE_LOG_AT(LOG_ERR, kCacheModule, "[Slot:%u] nBlkLen:%u != pcache:%u\n", slot, len, cache->Length());
      continue;
    }
    cache->m_nLastUsed = now;
    SendPacketRanges(*cache, slot, item.Ranges, from, partner);
  }
  if (IsFinished()) m_pParts->partners->TouchPartner(from);
  return 0;
}
