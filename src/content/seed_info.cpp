/*
 * Implements the reference counting and in-memory side of CSeedInfo. Files that own blocks sit in
 * a map keyed by their begin block, zero-length files sit in a separate list, and there is one
 * hash slot per block. BeginBuild resets the seed, then AddFile places each file at the next free
 * block and grows the hash vector, and SetBlkHash fills the slots. Lookups find the file that owns
 * a block by searching the map for the last begin block at or below it, then checking that block's
 * range.
 */
#include "content/seed_info.h"

#include <cstring>
#include <new>

#include "content/content_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_time.h"

CSeedInfo::CSeedInfo() : m_nLastUseTick(tee_get_tick_count()) {}

CSeedInfo::~CSeedInfo() = default;

SeedPtr CSeedInfo::Create() {
  CSeedInfo* seed = new (std::nothrow) CSeedInfo();
  return SeedPtr::Adopt(seed);
}

void CSeedInfo::Release() {
  if (ContentLogEnabled(kLogDebug)) {
    ContentLog(kLogDebug, "CSeedInfo", "%s:::::release seed [%d]-----------%d----\n", tee_get_time_str(),
               static_cast<int>(m_nGameId), static_cast<int>(m_nBlockSize));
  }
  // fetch_sub returns the count before the decrement, so the seed is deleted when that old count
  // was 1 or lower, that is, when the last reference is released.
  if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) <= 1) delete this;
}

void CSeedInfo::StampLastUse() { m_nLastUseTick.store(tee_get_tick_count(), std::memory_order_relaxed); }

void CSeedInfo::Clear() {
  m_mapBlkFile.clear();
  m_vecEmptyFile.clear();
  m_vecBlkHash.clear();
  m_vecDir.clear();
  m_strRootPath.clear();
  m_nNextBlock = 0;
}

const CBtFileInfo* CSeedInfo::GetBtFile(uint32_t blk) const {
  if (m_mapBlkFile.empty()) return nullptr;
  // upper_bound gives the first file that begins after blk, so the entry just before it is the
  // only candidate. It owns blk only if blk lies below its begin plus its block count. Example:
  // files begin at 0 (3 blocks) and at 3; for blk 2 the search finds the file at 3, steps back to
  // the file at 0, and 2 < 0 + 3 matches.
  auto it = m_mapBlkFile.upper_bound(blk);
  if (it != m_mapBlkFile.begin()) {
    --it;
    const CBtFileInfo* f = it->second.get();
    if (static_cast<uint64_t>(blk) < static_cast<uint64_t>(f->m_nBeginBlk) + f->m_nBlkCount) return f;
  }
  ContentLog(kLogErr, "CSeedInfo", "GetBtFile By:BLK:%u Error \n", blk);
  return nullptr;
}

const CBtFileInfo* CSeedInfo::GetBtFileByName(const std::string& name) const {
  for (const auto& [begin, f] : m_mapBlkFile) {
    if (f->m_strName == name) return f.get();
  }
  return nullptr;
}

const CBtFileInfo* CSeedInfo::GetBtFileByBegin(uint32_t begin_blk) const {
  auto it = m_mapBlkFile.find(begin_blk);
  return it == m_mapBlkFile.end() ? nullptr : it->second.get();
}

bool CSeedInfo::IsEmptyFile(const std::string& name) const {
  for (const auto& f : m_vecEmptyFile) {
    if (f->m_strName == name) return true;
  }
  return false;
}

int CSeedInfo::GetBlkInfo(uint32_t blk, std::string* name, uint32_t* len, uint32_t* in_file_index) const {
  const CBtFileInfo* f = GetBtFile(blk);
  if (f == nullptr) {
    ContentLog(kLogErr, "CSeedInfo", "GetBlkInfo nBlkId:%u err\n", blk);
    return -1;
  }
  const uint32_t index = blk - f->m_nBeginBlk;
  if (name) *name = f->m_strName;
  if (len) *len = f->GetBlockLen(index, m_nBlockSize);
  if (in_file_index) *in_file_index = index;
  return 0;
}

uint32_t CSeedInfo::GetBlockLen(uint32_t blk) const {
  const CBtFileInfo* f = GetBtFile(blk);
  return f == nullptr ? 0 : f->GetBlockLen(blk - f->m_nBeginBlk, m_nBlockSize);
}

int CSeedInfo::GetBlkHash(uint32_t blk, uint8_t out[20]) const {
  // A block past the end of the hash vector gets -1, and out is left unwritten.
  if (blk >= m_vecBlkHash.size()) return -1;
  std::memcpy(out, m_vecBlkHash[blk].data(), 20);
  return 0;
}

void CSeedInfo::BeginBuild(uint32_t block_size) {
  Clear();
  m_nBlockSize = block_size;
  m_nNextBlock = 0;
  m_nBlockCount = 0;
  m_nTotalSize = 0;
}

const CBtFileInfo* CSeedInfo::AddFile(const std::string& name, uint64_t len, uint64_t last_write_time) {
  auto entry = std::make_unique<CBtFileInfo>(name, len, last_write_time, m_nNextBlock, m_nBlockSize);
  // Block indices and lengths are 32-bit: a game needing more blocks, or a file whose last
  // block would be longer, cannot be described.
  if (static_cast<uint64_t>(m_nNextBlock) + entry->m_nBlkCount > UINT32_MAX ||
      CBtFileInfo::LastBlockLen(len, m_nBlockSize) > UINT32_MAX) {
    return nullptr;
  }
  const CBtFileInfo* raw = entry.get();
  m_nTotalSize += len;
  // A zero-length file owns no block, so it goes to the empty list without changing the block
  // numbering or the hash vector.
  if (entry->m_nBlkCount == 0) {
    m_vecEmptyFile.push_back(std::move(entry));
    return raw;
  }
  m_nNextBlock += entry->m_nBlkCount;
  m_nBlockCount += entry->m_nBlkCount;
  m_vecBlkHash.resize(m_nBlockCount);
  m_mapBlkFile[raw->m_nBeginBlk] = std::move(entry);
  return raw;
}

int CSeedInfo::SetBlkHash(uint32_t blk, const uint8_t hash[20]) {
  if (blk >= m_vecBlkHash.size()) return -1;
  std::memcpy(m_vecBlkHash[blk].data(), hash, 20);
  return 0;
}
