// GameBufferManager, disk work on the engine's disk threads: reads that fill partners'
// caches, and the hash check and write of a received block.
//
// The owner's thread serves the network for every game it holds (a share task serves all
// shared games): a read it waited for would stall every partner of every game behind one
// slow disk. So a request for a block not in the partner's caches queues the read and is
// answered when the block is in, and a complete block is handed over for checking and
// writing while its slot stays in the scheduler's table, complete, so nobody asks for the
// block again before its bit is set. The bit is set only when the write is back, as
// before: a saved bitmap never claims a block a crash could lose.
//
// Results come back as messages on the owner's thread; a job whose game went meanwhile
// finds its liveness token expired and does nothing.
#include <cerrno>
#include <cstring>

#include "buffer/bt_blk_cache.h"
#include "content/block_store.h"
#include "node/engine_context.h"
#include "node/node_services.h"
#include "runtime/console_sink.h"
#include "runtime/disk_pool.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_task.h"
#include "swarm/buffer_owner.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/scheduler.h"
#include "swarm/slot.h"
#include "swarm/swarm_parts.h"

namespace {
constexpr CPeerPartner::CacheId kCaches[2] = {CPeerPartner::kCacheA, CPeerPartner::kCacheB};
// Reads outstanding for one partner: it is served from two caches, so a third block
// would only push out one still being read.
constexpr size_t kMaxReadsPerPartner = 2;

enum WriteResult : int { kWritten = 0, kHashMismatch = 1, kWriteFailed = 2 };
}  // namespace

// What every job of a game holds: the game (touched only on its owner's thread, and only
// while its liveness token says it is there) and its own reference on the block store.
class GameBufferManager::GameJob : public CDiskJob {
 public:
  explicit GameJob(GameBufferManager* game) : m_Game(game), m_Alive(game->m_pAlive), m_Store(game->SharedStore()) {}
  void Done() final {
    if (m_Alive.expired()) return;
    Back();
    // Last: a seed update that waited for this job may change the bitmap.
    m_Game->DiskJobBack();
  }

 protected:
  // The result, on the owner's thread, while the game is there.
  virtual void Back() = 0;
  IBlockStore& Store() { return *m_Store; }
  GameBufferManager* const m_Game;

 private:
  const std::weak_ptr<bool> m_Alive;
  const std::shared_ptr<IBlockStore> m_Store;
};

class GameBufferManager::ReadJob : public GameJob {
 public:
  ReadJob(GameBufferManager* game, uint32_t slot, uint32_t len, const CGuid& partner, const CInetAddr& from)
      : GameJob(game),
        m_nSlot(slot),
        m_nLen(len),
        m_Partner(partner),
        m_From(from),
        m_Cache(tovrek::MakeRef<CBtBlkCache>(slot)) {
    bytes = len;
  }
  void Run() override { m_bOk = FillCache(Store(), m_Cache.get(), m_nSlot, m_nLen) == 0; }

 private:
  void Back() override { m_Game->OnCacheRead(m_nSlot, m_Partner, m_From, std::move(m_Cache), m_bOk); }

  const uint32_t m_nSlot;
  const uint32_t m_nLen;
  const CGuid m_Partner;
  const CInetAddr m_From;
  tovrek::Ref<CBtBlkCache> m_Cache;
  bool m_bOk = false;
};

class GameBufferManager::WriteJob : public GameJob {
 public:
  WriteJob(GameBufferManager* game, uint32_t slot, const uint8_t expect[20], const CInetAddr& from)
      : GameJob(game), m_nSlot(slot), m_From(from) {
    std::memcpy(m_Expect, expect, sizeof(m_Expect));
  }
  // Takes the finished slot's buffer of `len` bytes: the block is checked and written from
  // the memory its packets arrived in.
  void SetBlock(std::unique_ptr<uint8_t[]> block, uint32_t len) {
    m_pBlock = std::move(block);
    m_nLen = len;
  }
  void Run() override {
    uint8_t got[20];
    if (!tee_sha1(m_pBlock.get(), m_nLen, got) || std::memcmp(got, m_Expect, sizeof(got)) != 0) {
      m_nResult = kHashMismatch;
      return;
    }
    errno = 0;
    if (Store().WriteBlock(m_nSlot, m_pBlock.get(), m_nLen) != 0) {
      m_nErrno = errno;
      m_nResult = kWriteFailed;
      return;
    }
    m_nResult = kWritten;
  }

 private:
  void Back() override { m_Game->OnBlockWritten(m_nSlot, m_nResult, m_nErrno, m_From); }

  const uint32_t m_nSlot;
  const CInetAddr m_From;
  uint8_t m_Expect[20];
  std::unique_ptr<uint8_t[]> m_pBlock;
  uint32_t m_nLen = 0;
  int m_nResult = kWriteFailed;
  int m_nErrno = 0;
};

class GameBufferManager::RawReadJob : public GameJob {
 public:
  RawReadJob(GameBufferManager* game, uint32_t blk, uint32_t len, const CInetAddr& to)
      : GameJob(game), m_nBlk(blk), m_nLen(len), m_To(to) {
    bytes = len;
  }
  void Run() override { m_bOk = Store().ReadBlock(m_nBlk, &m_Block) == 0 && m_Block.Length() == m_nLen; }

 private:
  void Back() override {
    if (m_bOk) m_Game->SendRawBytes(m_Block, m_To);
  }

  const uint32_t m_nBlk;
  const uint32_t m_nLen;
  const CInetAddr m_To;
  RingBuffer m_Block;
  bool m_bOk = false;
};

bool GameBufferManager::QueueDiskJob(std::unique_ptr<CDiskJob> job) { return TryQueueDiskJob(job); }

bool GameBufferManager::TryQueueDiskJob(std::unique_ptr<CDiskJob>& job) {
  CDiskPool* disk = Disk();
  job->ownerTask = tee_task_current_id();
  // One strand per game: its jobs run in the order queued.
  if (!disk || !disk->Submit(reinterpret_cast<uintptr_t>(this), job)) return false;
  ++m_nDiskJobs;
  return true;
}

bool GameBufferManager::SubmitRawRead(uint32_t blk, uint32_t len, const CInetAddr& to) {
  return QueueDiskJob(std::make_unique<RawReadJob>(this, blk, len, to));
}

std::shared_ptr<IBlockStore> GameBufferManager::SharedStore() {
  if (m_pStore) return std::shared_ptr<IBlockStore>(std::shared_ptr<void>(), m_pStore);
  return m_pFileSystem;
}

CDiskPool* GameBufferManager::Disk() const {
  if (!m_pParts || !m_pParts->node) return nullptr;
  CDiskPool& disk = m_pParts->node->Context().disk;
  return disk.Running() ? &disk : nullptr;
}

void GameBufferManager::DiskJobBack() {
  if (m_nDiskJobs > 0) --m_nDiskJobs;
  if (m_nDiskJobs == 0 && !m_PendingSeedUpdate.empty()) {
    std::vector<uint8_t> bytes;
    bytes.swap(m_PendingSeedUpdate);
    UpdateGameSeed(bytes.data(), bytes.size());
  }
}

// ---- reads for partners' caches -----------------------------------------------------------

int GameBufferManager::PrepareCache(uint32_t slot, CPeerPartner* partner, const CInetAddr& from,
                                    const std::vector<uint16_t>* ranges) {
  if (!Disk()) return ReLoadPartnerCache(slot, partner);
  if (!m_pSeedInfo || !partner || !m_pBitmap || !m_pBitmap->TestBit(slot)) return -1;
  const uint32_t len = m_pSeedInfo->GetBlockLen(slot);
  if (len == 0) return -1;
  if (CacheHolding(partner, slot)) return 0;
  const CGuid& guid = partner->GetGuid();
  size_t forPartner = 0;
  for (PendingRead& read : m_PendingReads) {
    if (read.partner != guid || !(read.from == from)) continue;
    if (read.slot == slot) {
      if (read.requests.size() >= kMaxRequestsPerRead) return -1;
      read.requests.push_back(ranges ? *ranges : std::vector<uint16_t>());
      return 1;
    }
    ++forPartner;
  }
  if (forPartner >= kMaxReadsPerPartner) return -1;
  // The pacing rule is asked now, when the partner asks; the cache it frees is chosen
  // again when the block is in.
  int place = 0;
  bool evict = false;
  if (CachePlace(partner, slot, len, tee_get_tick_count(), &place, &evict) != 0) return -1;
  if (!QueueDiskJob(std::make_unique<ReadJob>(this, slot, len, guid, from))) return -1;
  PendingRead read;
  read.slot = slot;
  read.partner = guid;
  read.from = from;
  read.requests.push_back(ranges ? *ranges : std::vector<uint16_t>());
  m_PendingReads.push_back(std::move(read));
  return 1;
}

void GameBufferManager::OnCacheRead(uint32_t slot, const CGuid& guid, const CInetAddr& from,
                                    tovrek::Ref<CBtBlkCache> cache, bool ok) {
  PendingRead read;
  for (auto it = m_PendingReads.begin(); it != m_PendingReads.end(); ++it) {
    if (it->slot == slot && it->partner == guid && it->from == from) {
      read = std::move(*it);
      m_PendingReads.erase(it);
      break;
    }
  }
  if (!ok) {
    TEE_LOG_AT(LOG_ERR, "PCACHE", "Game:%u [Slot:%u] Can't ReadFrom Disk\n", m_pOwner->GetGameId(), slot);
    return;
  }
  CPeerPartner* partner = m_pParts && m_pParts->partners ? m_pParts->partners->FindPartner(guid, from) : nullptr;
  // The partner left while its block was read: nobody waits for it.
  if (!partner || read.requests.empty()) return;
  const uint32_t now = tee_get_tick_count();
  if (!CacheHolding(partner, slot)) {
    int place = 0;
    bool evict = false;
    // The pacing delay was honoured when the partner asked; now only the place counts.
    if (CachePlace(partner, slot, cache->Length(), now, &place, &evict) != 0) {
      place = 0;
      evict = static_cast<bool>(partner->Cache(kCaches[0]));
    }
    tovrek::Ref<CBtBlkCache>& held = partner->Cache(kCaches[place]);
    if (evict && held) NoteEviction(partner, held->m_nBlockNum, slot, now);
    cache->m_nBlockNum = slot;
    cache->m_nCreated = now;
    cache->m_nLastUsed = now;
    held = std::move(cache);
  }
  CBtBlkCache* holding = CacheHolding(partner, slot);
  if (!holding) return;
  for (const std::vector<uint16_t>& ranges : read.requests) {
    if (ranges.empty()) {
      SendBlock(*holding, slot, from, partner);
    } else {
      SendPacketRanges(*holding, slot, ranges, from, partner);
    }
  }
}

// ---- checks and writes of received blocks ------------------------------------------------

bool GameBufferManager::SubmitBlockWrite(uint32_t slotNum, const CInetAddr& from) {
  if (!Disk() || !m_pParts || !m_pParts->scheduler) return false;
  CSlot* slot = m_pParts->scheduler->GetSlot(slotNum);
  const uint32_t blockLen = m_pSeedInfo->GetBlockLen(slotNum);
  uint8_t expect[20];
  if (!slot || m_pSeedInfo->GetBlkHash(slotNum, expect) != 0) return false;
  if (!slot->BlockData() || slot->GetBlockLen() != blockLen) return false;
  auto write = std::make_unique<WriteJob>(this, slotNum, expect, from);
  write->SetBlock(slot->TakeBlock(), blockLen);
  write->bytes = blockLen;
  std::unique_ptr<CDiskJob> job = std::move(write);
  if (!TryQueueDiskJob(job)) {
    // The disk threads have all this game may queue: the job, which holds the block's
    // bytes now, runs here as if it had come back at once (the back-pressure the network
    // needs: this task reads no more packets meanwhile).
    ++m_nDiskJobs;
    job->Run();
    job->Done();
    return true;
  }
  // The provider is free for its next block; the slot stays, complete, until the write is
  // back.
  m_pParts->scheduler->ParkCompleteSlot(slotNum);
  return true;
}

void GameBufferManager::OnBlockWritten(uint32_t slotNum, int result, int err, const CInetAddr& from) {
  const uint32_t len = m_pSeedInfo ? m_pSeedInfo->GetBlockLen(slotNum) : 0;
  switch (result) {
    case kWritten:
      MarkWritten(slotNum);
      break;
    case kHashMismatch: {
      m_Statistics.AddFailed(len);
      CPeerPartner* sender = m_pParts && m_pParts->partners ? m_pParts->partners->FindPartnerByAddr(from) : nullptr;
      BlameSender(slotNum, sender, from);
      break;
    }
    default:
      NoteWriteFailure(slotNum, err);
      m_Statistics.AddFailed(len);
      break;
  }
  if (m_pParts && m_pParts->scheduler) {
    CSlot* slot = m_pParts->scheduler->GetSlot(slotNum);
    if (slot && slot->IsComplete()) m_pParts->scheduler->DelSchSlot(slotNum);
  }
}
