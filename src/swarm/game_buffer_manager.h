#pragma once
// GameBufferManager: everything one game needs on disk and in memory: the seed, the
// whole-game bitmap (slot n set = block n is on disk and verified), the game's files and
// the byte statistics. It restores a game directory from its state files, takes in the
// seed a name server sent (the first one or a newer version), writes verified blocks and
// notices completion and a full disk. It is also the game's data path in the swarm: it
// answers buffer-map requests, serves partners' block requests from their two block
// caches within the node's upload budget, and takes in data packets into the scheduler's
// slots, verifying each completed block before it is written (game_buffer_data_path.cpp,
// game_buffer_upload.cpp).
//
// Threads: every operation runs on the owner's thread (a download task's thread, or the
// share manager's for a shared game). Only CancelCheck may come from another thread, to
// stop a running sanity check early. Owned by its task; the owner outlives it. When the
// engine runs disk threads (runtime/disk_pool.h), the block reads that fill partners'
// caches and the hash check and write of a received block run there, one at a time per
// game and in order (game_buffer_disk.cpp); their results come back on the owner's thread
// as TEE_EVENT_DISK_DONE messages, which the owner's body hands to CDiskPool::Deliver.
// Such a job holds its own reference on the block store, so the game may go meanwhile.
//
// State files: the seed file is written as the bytes received, the bitmap file from the
// whole-game bitmap; both crash-safely. A block's bit is set only after its bytes were
// written and flushed, so a saved bitmap never claims a block that a crash could lose.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "content/buffer_snapshot.h"
#include "content/raw_file_system.h"
#include "content/seed_info.h"
#include "node/statistics_data.h"
#include "runtime/inet_addr.h"
#include "node/guid.h"

class CBMReqPacket;
class CDiskJob;
class CDiskPool;
class CBtBlkCache;
class CDataPacket;
class CDataPktReqPacket;
class CDataSlotReqPacket;
class CPacketBase;
class CPeerPartner;
class IBlockStore;
class IBufferOwner;
struct SwarmParts;
struct DataPacketBatch;

class GameBufferManager {
 public:
  // A write failure on a volume with less than this free counts as a full disk.
  static constexpr uint64_t kDiskFullFreeBytes = 1024 * 1024;
  // A shared game's seed not used for this long may be dropped (DeleteSeed).
  static constexpr uint32_t kSeedIdleMs = 60000;

  // Payload of one data packet; the last packet of a block carries the rest.
  static constexpr uint32_t kPacketLen = 1024;
  // A buffer-map answer covers at most this many slots.
  static constexpr uint32_t kBmAnswerWindow = 10400;
  // Work one block request may cause, whatever it asks for: items looked at, and blocks
  // read from disk into the requester's caches.
  static constexpr uint32_t kMaxItemsPerRequest = 16;
  // A block asked for again this soon after its cache was replaced counts as a recall.
  static constexpr uint32_t kRecallWindowMs = 2000;

  // Packets of a block of `len` bytes, and the payload size of packet `index` (0 for an
  // index past the end).
  static uint32_t PacketCount(uint32_t len) { return (len + kPacketLen - 1) / kPacketLen; }
  static uint32_t PacketSize(uint32_t len, uint32_t index);

  explicit GameBufferManager(IBufferOwner* owner);
  virtual ~GameBufferManager();
  GameBufferManager(const GameBufferManager&) = delete;
  GameBufferManager& operator=(const GameBufferManager&) = delete;

  // Blocks are read and written through `store` instead of the game's files (tests use
  // the in-memory store). Not owned; null goes back to the game's files. The directory
  // work and the sanity checks always use the game's files.
  void SetBlockStore(IBlockStore* store) { m_pStore = store; }

  // The other pieces of the game's swarm (members, partners, scheduler, node). Set once
  // before the first packet; not owned. Without them the manager only keeps state.
  void SetSwarmParts(const SwarmParts* parts) { m_pParts = parts; }

  // --- state ----------------------------------------------------------------------------
  // Restores the game directory at task start. Status WAIT (0) when the directory holds
  // no seed yet. With check mode 0 a usable bitmap file is taken as it is (no game file
  // is read); otherwise, or when that file is missing or damaged, the files are checked
  // against the seed. -1 when state already exists, the stored seed is unusable or
  // belongs to another game, or the check was cancelled.
  int RestoreState();
  // A shared game: `seed` is the one stored in the directory, the bitmap file is taken as
  // it stands (every block present when there is none). Nothing is ever written: data
  // packets are refused and the bitmap file is left alone. 0 or -1.
  int RestoreForShare(const SeedPtr& seed);
  bool IsReadOnly() const { return m_bReadOnly; }
  // Writes the bitmap file now (after flushing written blocks). 0 or -1.
  int SaveState();
  // A seed as a name server sent it: the first seed of the game, or a newer version
  // (UpdateGameSeed). Refused (-1, nothing written) unless its game id and hash are the
  // task's. The seed file receives exactly these bytes.
  int ProcessGameSeed(const uint8_t* bytes, size_t len);
  int ProcessGameSeed(const RingBuffer& body, uint32_t len);
  // Moves a loaded game to a newer seed: files the new version drops are deleted, and
  // every block whose hash is unchanged at the same place of the same file stays present.
  // 0 (also when the seed is the one loaded) or -1.
  int UpdateGameSeed(const uint8_t* bytes, size_t len);

  // Shared games: the seed is loaded on demand and dropped when idle.
  void LoadSeed();
  SeedPtr GetSeed();
  int DeleteSeed();

  // Every 1000 ms on the owner's timer. Asks for the seed while there is none; takes a
  // speed sample and saves the bitmap file when blocks were written since the last save
  // (a stop then costs at most a second of blocks, fetched again; saving after every
  // block would flush the disk for each one). Returns
  // TEE_TASK_EXIT_CODE when the game is complete (status DOWNLOAD_ED, after the
  // on-finished notice) or when a write found the disk full (the task then stops paused);
  // 0 otherwise.
  int Maintain();
  // Completion: deploy report and finish message, partners handed to sharing.
  void OnFinished();

  // --- data path ------------------------------------------------------------------------
  // A swarm packet for this game, by type: whole-block and packet-range requests, data
  // packets and buffer-map requests. 0 when handled, -1 when refused (the caller's
  // reference is then the last one and the packet goes).
  int HandlePacket(const tovrek::Ref<CPacketBase>& packet, const CInetAddr& from);
  // A partner asks for whole blocks. `partner` may be null (looked up by id and address).
  int HandleDataSlotReqPacket(const CDataSlotReqPacket& req, const CInetAddr& from, CPeerPartner* partner);
  // A partner asks for packet ranges within blocks.
  int HandleDataPktReqPacket(const CDataPktReqPacket& req, const CInetAddr& from, CPeerPartner* partner);
  // One packet of a block the scheduler asked for. The slot keeps its payload; a complete
  // slot is verified, written and given back to the scheduler.
  int HandleDataPacket(const tovrek::Ref<CDataPacket>& packet, const CInetAddr& from);
  // The data packets of one network read, in arrival order; how many were placed.
  int HandleDataBatch(const DataPacketBatch& batch);
  // The core of both: packet `index` of block `slot`, its payload and its sender.
  int HandleData(uint32_t slot, uint16_t index, const uint8_t* payload, uint32_t len, const CInetAddr& from);
  // Answers a buffer-map request with up to kBmAnswerWindow slots of the bitmap from the
  // asked slot rounded down to 8. A request at or past the last block is not answered.
  int HandleBMReqPacket(const CBMReqPacket& req, const CInetAddr& from);
  // Makes one of the partner's two caches hold `slot`, reading it from disk when neither
  // does; a cache is replaced no sooner than the pacing delay allows. 0 or -1.
  int ReLoadPartnerCache(uint32_t slot, CPeerPartner* partner);
  // The same for a request being served: with disk threads, a block not in the partner's
  // caches is read there and the request (`ranges`, or the whole block when null) is
  // answered once it is in. 0: a cache holds the block now; 1: the answer follows the
  // read; -1: refused (pacing, too many reads outstanding, disk queue full).
  int PrepareCache(uint32_t slot, CPeerPartner* partner, const CInetAddr& from, const std::vector<uint16_t>* ranges);
  // True once after the block that completed the game was written: the owner may finish
  // now instead of at its next maintenance pass.
  bool TakeFinishedNow() { return std::exchange(m_bFinishedNow, false); }
  // Disk jobs of this game queued and not yet back.
  uint32_t DiskJobsOutstanding() const { return m_nDiskJobs; }
  // Cache replacement bookkeeping: `evicted` leaves `partner`'s caches for `wanted`; a
  // `wanted` that was itself evicted moments ago counts as a recall.
  void NoteEviction(CPeerPartner* partner, uint32_t evicted, uint32_t wanted, uint32_t now);
  // The partner's cache holding `slot`, or null.
  static CBtBlkCache* CacheHolding(CPeerPartner* partner, uint32_t slot);
  // Sends packet `index` of the block held by `cache` to `to`. 0 or -1 (no upload budget,
  // index past the end, short cache).
  int SendPackToNet(const CBtBlkCache& cache, uint32_t slot, uint32_t index, const CInetAddr& to,
                    CPeerPartner* partner);
  // Every packet of the block; stops at the first failure. Packets sent.
  int SendBlock(const CBtBlkCache& cache, uint32_t slot, const CInetAddr& to, CPeerPartner* partner);
  // (first, end) pairs of packet indexes; indexes past the block are skipped, each packet
  // is sent at most once per call; stops at the first failure. Packets sent, or -1 for an
  // empty or odd list.
  int SendPacketRanges(const CBtBlkCache& cache, uint32_t slot, const std::vector<uint16_t>& ranges,
                       const CInetAddr& to, CPeerPartner* partner);
  // A LAN block request: the whole block in one raw data packet, over TCP only (a block
  // does not fit a datagram). -1 for a block that is absent, unreadable, or asked over UDP.
  // With disk threads the block is read there and sent when it is in (0 once queued).
  int SendRawBlock(uint32_t blk, const CInetAddr& to);
  // Counts a data packet of `len` bytes from `from` and returns its partner; null (and
  // the bytes counted as failed, the member manager asked to wake the address) when the
  // sender is not a partner.
  CPeerPartner* DownloadStat(uint32_t len, const CInetAddr& from, uint32_t slot);

  // Checks a whole received block against the seed's hash and writes it; the bit is set
  // only once the bytes are written. A mismatch or a failed write counts the block as
  // failed (its packets were counted by CountReceived as they came); a write failing on a
  // full disk raises the disk-full flag. 0 or -1; `mismatch` tells a wrong hash apart.
  int WriteVerifiedBlock(uint32_t blk, const uint8_t* data, uint32_t len, bool* mismatch = nullptr);
  // Counts data the data path accepted into a slot (per packet, before its block is
  // verified): downloaded, in this second's speed, and received.
  void CountReceived(uint32_t bytes, bool fromServer);
  // Appends a present block to `out`; -1 when it is absent or cannot be read.
  int ReadBlock(uint32_t blk, RingBuffer* out);

  // --- figures --------------------------------------------------------------------------
  // What host threads (status and speed exports, task tables) may read while the owner's
  // thread works: copies published after every state change and maintenance pass.
  struct Figures {
    uint64_t finished = 0;
    uint64_t total = 0;
    uint32_t downSpeed = 0;
    uint32_t avgDownSpeed = 0;
    uint32_t avgUpSpeed = 0;
    bool complete = false;
  };
  Figures PublishedFigures() const;

  // The rest of the figures belong to the owner's thread.
  uint64_t GetFinishedSize() const;
  uint64_t GetTotalSize() const;
  bool IsFinished() const;
  bool IsInited() const { return m_bInited; }
  bool IsDiskFull() const { return m_bDiskFull; }
  bool HasBlock(uint32_t blk) const;
  // The bitmap as text; -1 without bitmap.
  int BitmapToString(std::string* text) const;
  const CBufferSnapshot* Bitmap() const { return m_pBitmap.get(); }
  const SeedPtr& Seed() const { return m_pSeedInfo; }
  StatisticsData& Statistics() { return m_Statistics; }
  const StatisticsData& Statistics() const { return m_Statistics; }
  // Bytes a running sanity check has dealt with, for progress displays (any thread).
  uint64_t CheckProgress() const { return m_nCheckProgress.load(std::memory_order_relaxed); }
  // Stops a running sanity check at its next file or block (any thread).
  void CancelCheck() { m_pFileSystem->Cancel(); }
  CRawFileSystem& FileSystem() { return *m_pFileSystem; }

 private:
  IBlockStore& Store() { return m_pStore ? *m_pStore : static_cast<IBlockStore&>(*m_pFileSystem); }
  // The store as a disk job holds it: the game's files are shared with the job; a store
  // set by a test is the test's to keep alive.
  std::shared_ptr<IBlockStore> SharedStore();
  // The engine's disk threads when they run, else null (work stays on this thread).
  CDiskPool* Disk() const;
  // Where `slot` goes among the partner's caches: `*place` 0 or 1, `*evict` when a cache
  // holding another block is replaced. -1 while the pacing delay protects both caches.
  int CachePlace(CPeerPartner* partner, uint32_t slot, uint32_t len, uint32_t now, int* place, bool* evict);
  // Reads `slot` into `cache` (emptied first) from `store`; keeps the cache-bytes counter.
  // Any thread. 0 or -1.
  static int FillCache(IBlockStore& store, CBtBlkCache* cache, uint32_t slot, uint32_t len);
  class GameJob;
  class ReadJob;
  class WriteJob;
  class RawReadJob;
  // Queues a job of this game on the disk threads (its strand keeps the order); false when
  // they do not take it.
  bool QueueDiskJob(std::unique_ptr<CDiskJob> job);
  // The same, but a refused job stays with the caller.
  bool TryQueueDiskJob(std::unique_ptr<CDiskJob>& job);
  bool SubmitRawRead(uint32_t blk, uint32_t len, const CInetAddr& to);
  int SendRawBytes(const RingBuffer& block, const CInetAddr& to);
  // A block being read for a partner's cache, and the requests it answers once in.
  struct PendingRead {
    uint32_t slot = 0;
    CGuid partner;
    CInetAddr from;
    // Packet ranges per request; an empty list asks for the whole block.
    std::vector<std::vector<uint16_t>> requests;
  };
  // Requests one pending read answers at most (more of the same are dropped; the partner
  // asks again).
  static constexpr size_t kMaxRequestsPerRead = 8;
  void OnCacheRead(uint32_t slot, const CGuid& partner, const CInetAddr& from, tovrek::Ref<CBtBlkCache> cache, bool ok);
  // Queues the hash check and write of a complete slot's block; false when the disk
  // threads do not take it (the caller then does it here).
  bool SubmitBlockWrite(uint32_t slot, const CInetAddr& from);
  void OnBlockWritten(uint32_t slot, int result, int err, const CInetAddr& from);
  // A received block failed its hash: the sender's map loses the bit.
  void BlameSender(uint32_t slot, CPeerPartner* sender, const CInetAddr& from);
  // The block's bytes are on disk: its bit, and the note when it was the last one.
  void MarkWritten(uint32_t slot);
  // A store write failed with `err`: disk full or a file that can never be written.
  void NoteWriteFailure(uint32_t slot, int err);
  // A disk job came back: a seed update that waited for the writes runs once none is left.
  void DiskJobBack();
  bool SeedMatchesTask(const CSeedInfo& seed) const;
  // Stores `bytes` (the parsed `seed`) as the game's seed and builds the bitmap by
  // checking the files; the state a first seed starts from.
  int TakeSeed(const SeedPtr& seed, const uint8_t* bytes, size_t len);
  // Runs the sanity check the check mode asks for into a fresh window of `count` slots;
  // -1 when cancelled.
  int CheckFiles(std::unique_ptr<CBufferSnapshot>* window, uint32_t count);
  void CreateLayout(const CSeedInfo& seed);
  void CreateMissingFiles(const CSeedInfo& seed);
  // Counts every present block as downloaded (after a check, a first seed or an update).
  void CountPresent(bool restored);
  int RemoveBitmapFile();
  bool DiskFullAfter(int err) const;
  // A write failure that no retry can mend (see the .cpp); the task then stops.
  static bool WriteCanNeverSucceed(int err);
  void Publish();
  // Per-packet console lines only for the game chosen with show_sch.
  bool Traced() const;
  bool FastLink() const;
  uint32_t NominalBandwidth() const;
  // Reads `slot` into `cache` (emptied first); keeps the cache-bytes counter. 0 or -1.
  int LoadCache(CBtBlkCache* cache, uint32_t slot, uint32_t len);
  // Asks the node's upload budget; logs the refusal.
  bool MayUpload(uint32_t slot, uint32_t len);
  class PacketRun;
  // Packet `index` of the block in `cache`, asked of and charged to the upload budget and
  // counted as sent: its payload size, 0 when refused.
  uint32_t ChargeDataPacket(const CBtBlkCache& cache, uint32_t slot, uint32_t index, CPeerPartner* partner);
  void VerifyCompleteSlot(uint32_t slot, CPeerPartner* sender, const CInetAddr& from);

  StatisticsData m_Statistics;
  IBufferOwner* m_pOwner;
  std::shared_ptr<CRawFileSystem> m_pFileSystem = std::make_shared<CRawFileSystem>();
  std::unique_ptr<CBufferSnapshot> m_pBitmap;
  SeedPtr m_pSeedInfo;
  bool m_bInited = false;
  bool m_bDiskFull = false;
  // The game file (seed name) a write found unwritable for good; "" while none.
  std::string m_strBlockedFile;
  int m_nBlockedErrno = 0;
  bool m_bRestoredOnce = false;
  bool m_bReadOnly = false;
  const SwarmParts* m_pParts = nullptr;
  // Blocks were written since the bitmap file was last saved.
  bool m_bDirty = false;
  bool m_bFinishedNow = false;
  IBlockStore* m_pStore = nullptr;
  // Disk jobs hold a weak copy: a result that comes back after the game went is dropped.
  std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
  uint32_t m_nDiskJobs = 0;
  std::vector<PendingRead> m_PendingReads;
  // A newer seed that arrived while block writes were out; it is taken once they are back.
  std::vector<uint8_t> m_PendingSeedUpdate;
  std::atomic<uint64_t> m_nCheckProgress{0};
  // Published figures (relaxed: independent numbers for display, no invariant between them).
  std::atomic<uint64_t> m_nPubFinished{0};
  std::atomic<uint64_t> m_nPubTotal{0};
  std::atomic<uint32_t> m_nPubDownSpeed{0};
  std::atomic<uint32_t> m_nPubAvgDown{0};
  std::atomic<uint32_t> m_nPubAvgUp{0};
  std::atomic<bool> m_bPubComplete{false};
};
