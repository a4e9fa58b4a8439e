#include "swarm/game_buffer_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "buffer/ring_buffer.h"
#include "content/block_store.h"
#include "content/seed_name.h"
#include "content/state_files.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_msg.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_sha1.h"
#include "swarm/buffer_owner.h"

namespace {

constexpr char kModule[] = "BUFF_MNG";

bool AllZero(const uint8_t (&hash)[20]) {
  for (uint8_t b : hash) {
    if (b != 0) return false;
  }
  return true;
}

// Parses a whole seed into a fresh object; null when it does not parse.
SeedPtr ParseSeedBytes(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || len == 0) return nullptr;
  SeedPtr seed = CSeedInfo::Create();
  if (!seed || seed->ParseSeed(bytes, len) != 0) return nullptr;
  return seed;
}

}  // namespace

GameBufferManager::GameBufferManager(IBufferOwner* owner) : m_pOwner(owner) {}

GameBufferManager::~GameBufferManager() {
  // Blocks written since the last maintenance pass would otherwise be fetched again after
  // a restart. A cancelled check leaves no dirty state: only written blocks set the flag.
  if (m_bDirty && !m_bReadOnly) SaveState();
}

uint32_t GameBufferManager::PacketSize(uint32_t len, uint32_t index) {
  const uint32_t count = PacketCount(len);
  if (index >= count) return 0;
  if (index + 1 < count) return kPacketLen;
  const uint32_t tail = len % kPacketLen;
  return tail == 0 ? kPacketLen : tail;
}

// ---- seeds -------------------------------------------------------------------------------

bool GameBufferManager::SeedMatchesTask(const CSeedInfo& seed) const {
  if (seed.GetGameId() != m_pOwner->GetGameId()) return false;
  uint8_t want[20];
  m_pOwner->GetGameHash(want);
  // A task URL without a hash names the game by its id alone.
  return AllZero(want) || std::memcmp(want, seed.SeedHash().data(), sizeof(want)) == 0;
}

int GameBufferManager::ProcessGameSeed(const RingBuffer& body, uint32_t len) {
  if (len > body.Length()) len = body.Length();
  return ProcessGameSeed(body.Data(), len);
}

int GameBufferManager::ProcessGameSeed(const uint8_t* bytes, size_t len) {
  TEE_LOG_AT(LOG_INFO, kModule, "----------------------I recev seed file !!!!!----------------------\n");
  SeedPtr seed = ParseSeedBytes(bytes, len);
  if (!seed) {
    TEE_LOG_AT(LOG_ERR, kModule, "Parse Seed error\n");
    return -1;
  }
  // A name server that answers with another game's seed must not get anything written
  // into this game's directory.
  if (!SeedMatchesTask(*seed)) {
    TEE_LOG_AT(LOG_ERR, kModule, "Dir :%s seed of game:%u %s is not the task's game:%u\n",
               m_pOwner->GetSaveDir().c_str(), seed->GetGameId(), HashHex(seed->SeedHash().data()).c_str(),
               m_pOwner->GetGameId());
    return -1;
  }
  if (m_pSeedInfo || m_pBitmap) return UpdateGameSeed(bytes, len);

  return TakeSeed(seed, bytes, len);
}

int GameBufferManager::TakeSeed(const SeedPtr& seed, const uint8_t* bytes, size_t len) {
  const std::string& dir = m_pOwner->GetSaveDir();
  const uint32_t count = seed->GetBlockCount();
  m_pOwner->SetBlkCount(count);
  if (tee_is_dir(dir.c_str()) != 1 && tee_create_dir_path(dir.c_str()) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "Create Download Dir:%s Error\n", dir.c_str());
    return -1;
  }
  CreateLayout(*seed);
  // A bitmap file left from an earlier seed must not be paired with this one if we stop
  // between writing the seed and writing the new bitmap.
  if (RemoveBitmapFile() != 0) return -1;
  if (SaveSeedState(dir, std::vector<uint8_t>(bytes, bytes + len)) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "Write Seed File :%s Error\n", SeedStatePath(dir).c_str());
    return -1;
  }
  m_pFileSystem->Init(dir, seed);
  std::unique_ptr<CBufferSnapshot> window;
  m_pOwner->SetStatus(IBufferOwner::kStatusCalcHash);
  if (CheckFiles(&window, count) != 0) return -1;
  CreateMissingFiles(*seed);
  m_pSeedInfo = seed;
  m_pBitmap = std::move(window);
  m_bDirty = true;
  SaveState();
  m_bInited = true;
  m_pOwner->SetStatus(IBufferOwner::kStatusDownloading);
  m_Statistics.Clear();
  CountPresent(false);
  Publish();
  return 0;
}

int GameBufferManager::UpdateGameSeed(const uint8_t* bytes, size_t len) {
  SeedPtr newer = ParseSeedBytes(bytes, len);
  if (!newer) {
    TEE_LOG_AT(LOG_ERR, kModule, "ParseSeedError:GameId :%u Err", m_pOwner->GetGameId());
    return -1;
  }
  if (!m_pSeedInfo || !m_pBitmap) return -1;
  if (m_nDiskJobs > 0) {
    // Block writes of the older version are still out on the disk threads, against the
    // older layout of the files: the newer seed is taken once they are back.
    m_PendingSeedUpdate.assign(bytes, bytes + len);
    return 0;
  }
  const CSeedInfo& older = *m_pSeedInfo;
  if (std::memcmp(newer->SeedHash().data(), older.SeedHash().data(), 20) == 0) {
    TEE_LOG_AT(LOG_INFO, kModule, "Same Game:%u-%s\n", older.GetGameId(), HashHex(older.SeedHash().data()).c_str());
    return 0;
  }
  std::set<uint32_t> added;
  std::set<uint32_t> removed;
  CRawFileSystem::ChangedMap changed;
  if (older.CompareSeed(*newer, &added, &removed, &changed) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "Compare Error:%u\n", older.GetGameId());
    if (older.GetBlockSize() == newer->GetBlockSize()) return -1;
    // With another block size no block lines up with the older ones. Refusing the seed
    // would leave the task asking for it for ever; the files are checked against it
    // instead, as for a first seed (what the newer version drops goes with the check).
    m_pSeedInfo.reset();
    m_pBitmap.reset();
    m_bInited = false;
    if (TakeSeed(newer, bytes, len) != 0) return -1;
    m_pOwner->SetGameHash(newer->SeedHash().data());
    return 0;
  }

  // Carry blocks over by file name and position: a block of a file that the newer seed
  // still has, with the same hash at the same place in that file, holds the right bytes
  // already. Every such block counts, also in a file whose first block is still missing.
  // Names must match exactly: a file whose spelling changed only in case is another file
  // on this system until a check renames it, and its blocks are fetched again.
  std::map<std::string, const CBtFileInfo*> old_by_name;
  for (const auto& [begin, f] : older.Files()) old_by_name[f->m_strName] = f.get();
  const uint32_t new_count = newer->GetBlockCount();
  auto window = std::make_unique<CBufferSnapshot>();
  if (window->Set(0, new_count, nullptr) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "GenBitMap Error:%u\n", older.GetGameId());
    return -1;
  }
  for (const auto& [begin, g] : newer->Files()) {
    auto it = old_by_name.find(g->m_strName);
    if (it == old_by_name.end()) continue;
    const CBtFileInfo* f = it->second;
    const uint32_t n = std::min(f->m_nBlkCount, g->m_nBlkCount);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t old_blk = f->m_nBeginBlk + i;
      if (!m_pBitmap->TestBit(old_blk)) continue;
      uint8_t old_hash[20];
      uint8_t new_hash[20];
      if (older.GetBlkHash(old_blk, old_hash) != 0) {
        TEE_LOG_AT(LOG_ERR, kModule, "Failed to get blk info :%u", old_blk);
        return -1;
      }
      if (newer->GetBlkHash(g->m_nBeginBlk + i, new_hash) == 0 && !AllZero(new_hash) &&
          std::memcmp(old_hash, new_hash, sizeof(old_hash)) == 0 &&
          older.GetBlockLen(old_blk) == newer->GetBlockLen(g->m_nBeginBlk + i)) {
        window->SetBit(g->m_nBeginBlk + i);
      }
    }
  }

  // Files the newer version drops go while the older seed still names them; the stale
  // bitmap file goes before the newer seed is stored, so a stop anywhere in between makes
  // the next start check the files instead of trusting bits of the older version.
  const std::string& dir = m_pOwner->GetSaveDir();
  if (m_pFileSystem->EraseDirtyData(&removed, &changed) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "EraseDirtyData :%u\n", older.GetGameId());
  }
  if (RemoveBitmapFile() != 0) return -1;
  if (SaveSeedState(dir, std::vector<uint8_t>(bytes, bytes + len)) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "seed WriteToDisk\n");
    return -1;
  }
  if (m_pFileSystem->ResizeFile(newer.get(), &changed) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "ResizeFile :%u\n", older.GetGameId());
  }
  if (newer->CreateAllDir(dir) != 0) TEE_LOG_AT(LOG_ERR, kModule, "CreateAllDir :%u\n", older.GetGameId());
  if (!added.empty() && newer->CreateEmptyFile(dir) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "CreateEmptyFile :%s Error\n", dir.c_str());
  }
  CreateMissingFiles(*newer);

  m_pOwner->SetBlkCount(new_count);
  m_pOwner->SetGameHash(newer->SeedHash().data());
  m_pSeedInfo = newer;
  m_pBitmap = std::move(window);
  m_pFileSystem->SetSeed(newer);
  m_bDirty = true;
  SaveState();
  m_bInited = true;
  CountPresent(false);
  Publish();
  return 0;
}

void GameBufferManager::LoadSeed() {
  if (m_pSeedInfo) {
    TEE_CONSOLE("%s:%d---------load seed err,m_pSeedInfo is not null------\n", __func__, __LINE__);
    return;
  }
  SeedPtr seed;
  if (LoadSeedState(m_pOwner->GetSaveDir(), &seed) != StateLoad::kOk) return;
  m_pSeedInfo = seed;
  if (m_pFileSystem->Root().empty()) {
    m_pFileSystem->Init(m_pOwner->GetSaveDir(), seed);
  } else {
    m_pFileSystem->SetSeed(seed);
  }
}

SeedPtr GameBufferManager::GetSeed() {
  if (!m_pSeedInfo) {
    if (!m_bRestoredOnce) {
      m_bRestoredOnce = true;
      RestoreState();
    }
    if (!m_pSeedInfo) LoadSeed();
  }
  if (m_pSeedInfo) m_pSeedInfo->StampLastUse();
  return m_pSeedInfo;
}

int GameBufferManager::DeleteSeed() {
  // A read on the disk threads still maps its block through the seed.
  if (!m_pSeedInfo || m_nDiskJobs > 0) return -1;
  const uint32_t idle = tee_get_tick_count() - m_pSeedInfo->GetLastUseTick();
  if (idle <= kSeedIdleMs) return -1;
  TEE_CONSOLE("%s:::::DeleteSeed [%d]-----------%d----\n", __func__, static_cast<int>(m_pSeedInfo->GetGameId()),
              static_cast<int>(idle));
  m_pFileSystem->SetSeed(nullptr);
  m_pSeedInfo.reset();
  return 0;
}

// ---- restore and save --------------------------------------------------------------------

int GameBufferManager::RestoreState() {
  if (m_pSeedInfo || m_pBitmap) return -1;
  const std::string& dir = m_pOwner->GetSaveDir();
  SeedPtr seed;
  StateLoad loaded = LoadSeedState(dir, &seed);
  struct stat st {};
  // An empty seed file is what a stop before the first seed's bytes arrived may leave.
  if (loaded == StateLoad::kUnusable && tee_safe_lstat(StripOneSeparator(dir).c_str(), kSeedStateFile, &st) == 0 &&
      S_ISREG(st.st_mode) && st.st_size == 0) {
    loaded = StateLoad::kMissing;
  }
  if (loaded == StateLoad::kMissing) {
    m_pOwner->SetStatus(IBufferOwner::kStatusWait);
    return 0;
  }
  if (loaded != StateLoad::kOk) {
    TEE_LOG_AT(LOG_ERR, kModule, "Dir :%s seed file unusable\n", dir.c_str());
    return -1;
  }
  if (seed->GetGameId() != m_pOwner->GetGameId()) {
    TEE_LOG_AT(LOG_ERR, kModule, "Dir :%s allready download other game:%u\n", dir.c_str(), seed->GetGameId());
    return -1;
  }
  const uint32_t count = seed->GetBlockCount();
  m_pOwner->SetBlkCount(count);
  uint8_t task_hash[20];
  m_pOwner->GetGameHash(task_hash);
  bool update_pending = false;
  if (AllZero(task_hash)) {
    // The URL named the game by id alone: the stored version is the one to route by.
    m_pOwner->SetGameHash(seed->SeedHash().data());
  } else if (std::memcmp(task_hash, seed->SeedHash().data(), sizeof(task_hash)) != 0) {
    TEE_LOG_AT(LOG_NOTICE, kModule, "Dir :%s Update gaem:%u from:%s To %s\n\n", dir.c_str(), seed->GetGameId(),
               HashHex(seed->SeedHash().data()).c_str(), HashHex(task_hash).c_str());
    update_pending = true;
  }
  CreateLayout(*seed);

  // Fast path: the saved bitmap is trusted as it stands and no game file is read.
  if (m_pOwner->GetCheckMode() == IBufferOwner::kCheckTrust) {
    auto window = std::make_unique<CBufferSnapshot>();
    uint32_t full = 0;
    if (LoadBitmapState(dir, count, window.get()) == StateLoad::kOk && window->GetFullCount(&full) == 0 &&
        full != count) {
      m_pFileSystem->Init(dir, seed);
      m_pSeedInfo = seed;
      m_pBitmap = std::move(window);
      m_pOwner->SetStatus(IBufferOwner::kStatusDownloading);
      // A pending update leaves m_bInited clear, so Maintain fetches the newer seed.
      if (update_pending) return 0;
      m_bInited = true;
      CountPresent(true);
      Publish();
      TEE_LOG_AT(LOG_INFO, kModule, "Dir :%s FAST RESTORE GAME game:%u :%s FastSanityCheck\n", dir.c_str(),
                 seed->GetGameId(), HashHex(seed->SeedHash().data()).c_str());
      return 0;
    }
    // No usable file, or one that says the game is complete: a finished game is only
    // announced after its files were looked at.
  }

  m_pFileSystem->Init(dir, seed);
  m_pOwner->SetStatus(IBufferOwner::kStatusCalcHash);
  std::unique_ptr<CBufferSnapshot> window;
  if (CheckFiles(&window, count) != 0) {
    TEE_LOG_AT(LOG_NOTICE, kModule, "Dir :%s User cancel game:%u :%s FastSanityCheck\n", dir.c_str(),
               seed->GetGameId(), HashHex(seed->SeedHash().data()).c_str());
    return -1;
  }
  m_pSeedInfo = seed;
  m_pBitmap = std::move(window);
  m_bDirty = true;
  SaveState();
  m_pOwner->SetStatus(IBufferOwner::kStatusDownloading);
  if (update_pending) return 0;
  m_bInited = true;
  m_Statistics.Clear();
  CountPresent(false);
  Publish();
  return 0;
}

int GameBufferManager::RestoreForShare(const SeedPtr& seed) {
  if (m_pSeedInfo || m_pBitmap || !seed) return -1;
  if (seed->GetGameId() != m_pOwner->GetGameId()) return -1;
  const std::string& dir = m_pOwner->GetSaveDir();
  const uint32_t count = seed->GetBlockCount();
  auto window = std::make_unique<CBufferSnapshot>();
  // A shared game is one its host calls complete; the bitmap file, when there is a usable
  // one, says which blocks really are. Whatever is served is verified by the receiver.
  if (LoadBitmapState(dir, count, window.get()) != StateLoad::kOk) {
    if (count == 0 || window->Set(0, count, nullptr) != 0) return -1;
    for (uint32_t blk = 0; blk < count; ++blk) window->SetBit(blk);
  }
  m_bReadOnly = true;
  m_pOwner->SetBlkCount(count);
  m_pFileSystem->Init(dir, seed);
  m_pSeedInfo = seed;
  m_pBitmap = std::move(window);
  m_bInited = true;
  m_bRestoredOnce = true;
  Publish();
  return 0;
}

int GameBufferManager::CheckFiles(std::unique_ptr<CBufferSnapshot>* window, uint32_t count) {
  auto fresh = std::make_unique<CBufferSnapshot>();
  if (fresh->Set(0, count, nullptr) != 0) return -1;
  m_nCheckProgress.store(0, std::memory_order_relaxed);
  const bool full = m_pOwner->GetCheckMode() == IBufferOwner::kCheckFull;
  const int rc = full ? m_pFileSystem->FullSanityCheck(fresh.get(), &m_nCheckProgress, nullptr, true)
                      : m_pFileSystem->FastSanityCheck(fresh.get(), &m_nCheckProgress, nullptr, true);
  // A cancelled check returns normally with a half-filled window, which must not be
  // saved: it would mark good blocks missing and cost a download.
  if (rc != 0 || m_pFileSystem->Cancelled()) return -1;
  *window = std::move(fresh);
  return 0;
}

int GameBufferManager::SaveState() {
  if (!m_pBitmap || m_bReadOnly) return -1;
  // The bits about to be saved must not outlive the bytes they stand for.
  if (Store().Flush() != 0) return -1;
  if (SaveBitmapState(m_pOwner->GetSaveDir(), *m_pBitmap) != 0) return -1;
  m_bDirty = false;
  return 0;
}

int GameBufferManager::RemoveBitmapFile() {
  const std::string dir = StripOneSeparator(m_pOwner->GetSaveDir());
  if (tee_safe_unlink(dir.c_str(), kBitmapStateFile) == 0 || errno == ENOENT) return 0;
  struct stat st {};
  // Something other than a regular file at the name is never read as a bitmap either.
  if (tee_safe_lstat(dir.c_str(), kBitmapStateFile, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
  TEE_LOG_AT(LOG_ERR, kModule, "Dir :%s cannot remove the old bitmap file\n", dir.c_str());
  return -1;
}

void GameBufferManager::CreateLayout(const CSeedInfo& seed) {
  const std::string& dir = m_pOwner->GetSaveDir();
  if (seed.CreateAllDir(dir) != 0) TEE_LOG_AT(LOG_ERR, kModule, "Create All Dir :%s Error\n", dir.c_str());
  if (seed.CreateEmptyFile(dir) != 0) TEE_LOG_AT(LOG_ERR, kModule, "Create EmptyFile :%s Error\n", dir.c_str());
}

void GameBufferManager::CreateMissingFiles(const CSeedInfo& seed) {
  // Files get their final length up front (sparse, so no space is taken yet); blocks are
  // then written in place in any order. Only names where nothing stands are created.
  const std::string dir = StripOneSeparator(m_pOwner->GetSaveDir());
  for (const auto& [begin, f] : seed.Files()) {
    struct stat st {};
    if (tee_safe_lstat(dir.c_str(), SeedNameToRel(f->m_strName).c_str(), &st) == 0 || errno != ENOENT) continue;
    if (CRawFileSystem::MallocFullFile(dir, f->m_strName, f->m_nFileLen) != 0) {
      TEE_LOG_AT(LOG_ERR, kModule, "Create File :%s Error\n", f->m_strName.c_str());
    }
  }
}

void GameBufferManager::CountPresent(bool restored) {
  if (!m_pSeedInfo || !m_pBitmap) return;
  const uint32_t count = m_pSeedInfo->GetBlockCount();
  for (uint32_t blk = 0; blk < count; ++blk) {
    if (!m_pBitmap->TestBit(blk)) continue;
    const uint32_t len = m_pSeedInfo->GetBlockLen(blk);
    m_Statistics.AddDownload(len, false, restored);
    if (restored) m_Statistics.AddReceived(len);
  }
}

// ---- maintenance -------------------------------------------------------------------------

int GameBufferManager::Maintain() {
  if (!m_bInited) {
    m_pOwner->DownLoadGameSeed();
    return 0;
  }
  if (IsFinished()) {
    TEE_LOG_AT(LOG_NOTICE, kModule, "GameID:%u : BitMap is Finished :WIN:%u\n", m_pSeedInfo->GetGameId(),
               m_pBitmap->GetWinSize());
    if (m_bDirty) SaveState();
    Publish();
    OnFinished();
    m_pOwner->SetStatus(IBufferOwner::kStatusDownloaded);
    return TEE_TASK_EXIT_CODE;
  }
  m_Statistics.Sample(tee_get_tick_count());
  Publish();
  if (m_bDirty) SaveState();
  if (!m_strBlockedFile.empty()) {
    TEE_LOG(LOG_ERR, kModule, "game %u: %s in %s cannot be written (%s); the task stops\n", m_pSeedInfo->GetGameId(),
            m_strBlockedFile.c_str(), m_pOwner->GetSaveDir().c_str(), std::strerror(m_nBlockedErrno));
    TEE_CONSOLE("%u : %s cannot be written (%s)\n", m_pSeedInfo->GetGameId(), m_strBlockedFile.c_str(),
                std::strerror(m_nBlockedErrno));
    m_pOwner->ReportWriteBlocked(m_strBlockedFile);
    m_strBlockedFile.clear();
    return TEE_TASK_EXIT_CODE;
  }
  if (m_bDiskFull) {
    TEE_LOG_AT(LOG_ERR, kModule, "GameID%u : Disk Full....\n", m_pSeedInfo->GetGameId());
    TEE_CONSOLE("%u : Disk Full....\n", m_pSeedInfo->GetGameId());
    m_bDiskFull = false;
    return TEE_TASK_EXIT_CODE;
  }
  return 0;
}

void GameBufferManager::OnFinished() {
  if (m_pOwner->IsDeploy()) {
    m_pOwner->ReportSyncSpeed();
    m_pOwner->SendDeployFinish(m_pSeedInfo ? m_pSeedInfo->GetGameId() : 0);
  }
  m_pOwner->HandOverPartners();
}

// ---- data path ---------------------------------------------------------------------------

int GameBufferManager::WriteVerifiedBlock(uint32_t blk, const uint8_t* data, uint32_t len, bool* mismatch) {
  if (mismatch) *mismatch = false;
  if (!m_bInited || m_bReadOnly || !m_pSeedInfo || !m_pBitmap || data == nullptr) return -1;
  const uint32_t want = m_pSeedInfo->GetBlockLen(blk);
  if (blk >= m_pSeedInfo->GetBlockCount() || len != want) {
    m_Statistics.AddFailed(len);
    return -1;
  }
  if (m_pBitmap->TestBit(blk)) return 0;
  uint8_t expect[20];
  uint8_t got[20];
  if (m_pSeedInfo->GetBlkHash(blk, expect) != 0 || !tee_sha1(data, len, got)) {
    TEE_LOG_AT(LOG_ERR, kModule, "HandleDataPacket GenSHA1 :%u Error\n", blk);
    m_Statistics.AddFailed(len);
    return -1;
  }
  if (std::memcmp(expect, got, sizeof(got)) != 0) {
    TEE_LOG_AT(LOG_ERR, kModule, "GameId:%u BLkId:%u Len:%u SHA1 Mismatch %s:%s \n", m_pSeedInfo->GetGameId(), blk,
               len, HashHex(got).c_str(), HashHex(expect).c_str());
    if (mismatch) *mismatch = true;
    m_Statistics.AddFailed(len);
    return -1;
  }
  errno = 0;
  if (Store().WriteBlock(blk, data, len) != 0) {
    NoteWriteFailure(blk, errno);
    m_Statistics.AddFailed(len);
    return -1;
  }
  MarkWritten(blk);
  return 0;
}

void GameBufferManager::MarkWritten(uint32_t blk) {
  if (!m_pBitmap || m_pBitmap->TestBit(blk)) return;
  // Only now is the block on disk; the bitmap file follows at the next maintenance pass.
  m_pBitmap->SetBit(blk);
  m_bDirty = true;
  if (m_pOwner->IsDeploy()) m_pOwner->ReportSyncSpeed();
  if (IsFinished()) m_bFinishedNow = true;
}

void GameBufferManager::NoteWriteFailure(uint32_t blk, int err) {
  TEE_CONSOLE("xxxxxxxxxxxxxxxxxxxxxxxxxxxx(WriteFullBlk)xxxxxxxxxxxxxxxxxxxxxxxxxxxxx%u\n", static_cast<unsigned>(err));
  if (DiskFullAfter(err)) {
    m_bDiskFull = true;
  } else if (WriteCanNeverSucceed(err) && m_strBlockedFile.empty()) {
    // A link, folder or special file where a game file belongs (left alone on purpose),
    // or a file we may not write: fetching the block again would fail the same way for
    // ever, so the task stops and says which file.
    const CBtFileInfo* file = m_pSeedInfo->GetBtFile(blk);
    m_strBlockedFile = file ? file->m_strName : std::string("?");
    m_nBlockedErrno = err;
  }
  TEE_LOG_AT(LOG_ERR, kModule, "m_FileSystem.WriteFullBlk GameId:%u BLkId:%u Err:%u\n", m_pSeedInfo->GetGameId(), blk,
             static_cast<unsigned>(err));
}

bool GameBufferManager::WriteCanNeverSucceed(int err) {
  switch (err) {
    case ELOOP:         // a link at the name (or on the way to it)
    case EISDIR:        // a folder at the name
    case ENOTDIR:       // a file where a folder of the path belongs
    case EINVAL:        // a FIFO, socket or device at the name
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

bool GameBufferManager::DiskFullAfter(int err) const {
  if (err == ENOSPC || err == EDQUOT) return true;
  uint64_t free_bytes = 0;
  // A volume whose free space cannot be read counts as having room: the write failed for
  // another reason, and the block is simply fetched again.
  if (tee_get_disk_free_space(m_pOwner->GetSaveDir().c_str(), &free_bytes, nullptr) != 0) return false;
  return free_bytes < kDiskFullFreeBytes;
}

void GameBufferManager::CountReceived(uint32_t bytes, bool fromServer) {
  m_Statistics.AddDownload(bytes, fromServer, false);
  m_Statistics.AddReceived(bytes);
}

int GameBufferManager::ReadBlock(uint32_t blk, RingBuffer* out) {
  if (out == nullptr || !HasBlock(blk)) return -1;
  return Store().ReadBlock(blk, out);
}

// ---- figures -----------------------------------------------------------------------------

void GameBufferManager::Publish() {
  m_nPubFinished.store(GetFinishedSize(), std::memory_order_relaxed);
  m_nPubTotal.store(GetTotalSize(), std::memory_order_relaxed);
  m_nPubDownSpeed.store(m_Statistics.GetDownloadSpeed(), std::memory_order_relaxed);
  m_nPubAvgDown.store(m_Statistics.GetAvgDownloadSpeed(), std::memory_order_relaxed);
  m_nPubAvgUp.store(m_Statistics.GetAvgUploadSpeed(), std::memory_order_relaxed);
  m_bPubComplete.store(IsFinished(), std::memory_order_relaxed);
}

GameBufferManager::Figures GameBufferManager::PublishedFigures() const {
  Figures f;
  f.finished = m_nPubFinished.load(std::memory_order_relaxed);
  f.total = m_nPubTotal.load(std::memory_order_relaxed);
  f.downSpeed = m_nPubDownSpeed.load(std::memory_order_relaxed);
  f.avgDownSpeed = m_nPubAvgDown.load(std::memory_order_relaxed);
  f.avgUpSpeed = m_nPubAvgUp.load(std::memory_order_relaxed);
  f.complete = m_bPubComplete.load(std::memory_order_relaxed);
  return f;
}

bool GameBufferManager::HasBlock(uint32_t blk) const { return m_pBitmap && m_pBitmap->TestBit(blk); }

uint64_t GameBufferManager::GetTotalSize() const { return m_pSeedInfo ? m_pSeedInfo->GetTotalSize() : 0; }

bool GameBufferManager::IsFinished() const {
  if (!m_pBitmap || !m_pSeedInfo) return false;
  uint32_t full = 0;
  return m_pBitmap->GetFullCount(&full) == 0 && full == m_pSeedInfo->GetBlockCount();
}

uint64_t GameBufferManager::GetFinishedSize() const {
  if (!m_pBitmap || !m_pSeedInfo) return 0;
  const uint64_t downloaded = m_Statistics.GetDownloaded();
  const uint64_t total = GetTotalSize();
  if (downloaded < total) return downloaded;
  uint32_t empty = 0;
  if (m_pBitmap->GetEmptyCount(&empty) != 0) return 0;
  if (empty == 0) return total;
  // More was counted than the game holds while blocks are still missing (blocks counted
  // twice): report a figure that is below the total, so the host never sees 100 %.
  const uint64_t guess = uint64_t{m_pSeedInfo->GetBlockSize()} * empty / 2;
  return total > guess ? total - guess : total - 1;
}

int GameBufferManager::BitmapToString(std::string* text) const {
  if (!m_pBitmap || text == nullptr) return -1;
  m_pBitmap->ToString(text);
  return 0;
}
