/*
 * Maps each block to its file in the seed and to an offset within that file, opening the file on
 * each call and closing it before returning. Reads share ReadBlockInto, which lets the caller
 * supply the target memory. Writes check the block length, create a missing file at its full
 * length, refuse a link or special file at the name, and stamp the file's time once a window shows
 * all its blocks present. The IBlockStore methods forward to these, and the remaining methods
 * delete, resize or list the game's files.
 */
#include "content/raw_file_system.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include <sys/stat.h>

#include "content/buffer_snapshot.h"
#include "content/file_dir_list.h"
#include "content/seed_name.h"
#include "buffer/ring_buffer.h"
#include "runtime/console_sink.h"
#include "runtime/log_file.h"
#include "runtime/system_log.h"
#include "runtime/tee_file.h"
#include "runtime/tee_safe_path.h"

CRawFileSystem::CRawFileSystem() = default;

CRawFileSystem::CRawFileSystem(const std::string& root, const SeedPtr& seed) : m_pSeedInfo(seed), m_strRoot(root) {}

CRawFileSystem::~CRawFileSystem() = default;

int CRawFileSystem::Init(const std::string& root, const SeedPtr& seed) {
  m_strRoot = root;
  m_pSeedInfo = seed;
  // The first trace log is kept across repeated Init calls; it is named after the seed's game id,
  // or 0 when there is no seed.
  if (!m_pLog) {
    m_pLog = std::make_unique<CLogFile>();
    char name[64];
    std::snprintf(name, sizeof name, "CRawFileSystem-%u.txt", seed ? seed->GetGameId() : 0u);
    m_pLog->Open(name, false);
  }
  return 0;
}

int CRawFileSystem::SetSeed(const SeedPtr& seed) {
  m_pSeedInfo = seed;
  return 0;
}

std::string CRawFileSystem::PathOf(const CBtFileInfo& f) const { return SeedNameToPath(m_strRoot, f.m_strName); }

TeeFile CRawFileSystem::OpenGameFile(const std::string& name, uint32_t flags) const {
  return tee_safe_open(StripOneSeparator(m_strRoot).c_str(), SeedNameToRel(name).c_str(), flags);
}

int CRawFileSystem::ReadFullBlk(uint32_t blk, std::vector<uint8_t>* out) {
  const size_t old = out->size();
  const int rc = ReadBlockInto(
      blk,
      [out, old](uint32_t len) {
        out->resize(old + len);
        return out->data() + old;
      },
      [](uint32_t) {});
  // room has already grown out by the time a read fails, so cutting back to old makes a failed
  // read append nothing.
  if (rc != 0) out->resize(old);
  return rc;
}

template <typename Room, typename Done>
int CRawFileSystem::ReadBlockInto(uint32_t blk, Room room, Done done) {
  if (!m_pSeedInfo) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "m_pSeedInfo NULL Error\n");
    return -1;
  }
  m_pSeedInfo->StampLastUse();
  const CBtFileInfo* f = m_pSeedInfo->GetBtFile(blk);
  if (f == nullptr) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "pFile NULL Error By Blk:%u\n", blk);
    return -1;
  }
  // index is the block's position within its file. With begin block 100 and blk 103, index is 3,
  // and BlockOffset(3, block size) gives the read position.
  const uint32_t index = blk - f->m_nBeginBlk;
  const uint32_t len = f->GetBlockLen(index, m_pSeedInfo->GetBlockSize());
  TeeFile fd = OpenGameFile(f->m_strName, 0);
  if (fd == TEE_INVALID_FILE) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "tee_file_open[%s] Error[code=%u]\n", PathOf(*f).c_str(),
               static_cast<unsigned>(errno));
    return -1;
  }
  // room is asked for memory only after the file has opened; a null answer leaves the result at
  // -1. done runs only after a full read, so a ring buffer commits nothing on a short read.
  uint8_t* at = room(len);
  int result = -1;
  if (at) {
    const int64_t got = tee_read_file_offset(fd, CBtFileInfo::BlockOffset(index, m_pSeedInfo->GetBlockSize()), at, len);
    if (got == static_cast<int64_t>(len)) {
      done(len);
      result = 0;
    } else {
      TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "tee_read_file_offset[%s] Error Want:%u But:%d. errno:%d\n",
                 PathOf(*f).c_str(), len, static_cast<int>(got), errno);
    }
  }
  // The file is closed on every path once opened. No handle outlives the call, which is what lets
  // reads run on another thread.
  tee_file_close(fd);
  return result;
}

int CRawFileSystem::ReadFullBlk(uint32_t blk, RingBuffer& buffer) {
  // Read straight into the buffer: a sharer fills a block cache for every block it
  // serves, and a read into a cleared vector and a copy from there cost as much again.
  return ReadBlockInto(blk, [&buffer](uint32_t len) { return buffer.Reserve(len); },
                       [&buffer](uint32_t len) { buffer.Commit(len); });
}

// A null out is refused here instead of being dereferenced.
int CRawFileSystem::ReadBlock(uint32_t blk, RingBuffer* out) { return out ? ReadFullBlk(blk, *out) : -1; }

int CRawFileSystem::WriteBlock(uint32_t blk, const uint8_t* data, uint32_t len) {
  // With created passed as null, a caller of WriteBlock cannot learn that the file was just
  // created.
  return WriteFullBlk(blk, data, len, nullptr, nullptr);
}

uint32_t CRawFileSystem::BlockLength(uint32_t blk) const {
  return m_pSeedInfo && blk < m_pSeedInfo->GetBlockCount() ? m_pSeedInfo->GetBlockLen(blk) : 0;
}

uint32_t CRawFileSystem::BlockCount() const { return m_pSeedInfo ? m_pSeedInfo->GetBlockCount() : 0; }

int CRawFileSystem::WriteFullBlk(uint32_t blk, const uint8_t* bytes, uint32_t len, const CBufferSnapshot* window,
                                 bool* created) {
  // created is cleared first, so it is false on every failure path.
  if (created) *created = false;
  if (!m_pSeedInfo) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "m_pSeedInfo NULL Error\n");
    return -1;
  }
  const CBtFileInfo* f = m_pSeedInfo->GetBtFile(blk);
  if (f == nullptr) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "pFile NULL Error By Blk:%u\n", blk);
    return -1;
  }
  const uint32_t block_size = m_pSeedInfo->GetBlockSize();
  const uint32_t index = blk - f->m_nBeginBlk;
  // A block of another length would overwrite its neighbour or grow the file.
  if (bytes == nullptr || len != f->GetBlockLen(index, block_size)) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "block %u length %u is not %u\n", blk, len,
               f->GetBlockLen(index, block_size));
    return -1;
  }
  const std::string path = PathOf(*f);
  struct stat st {};
  const std::string root = StripOneSeparator(m_strRoot);
  const std::string rel = SeedNameToRel(f->m_strName);
  // lstat does not follow a link, so a link at the name is seen as a link and not as its target.
  const bool present = tee_safe_lstat(root.c_str(), rel.c_str(), &st) == 0;
  if (present && !S_ISREG(st.st_mode)) {
    // A link or special file at the name is neither written through nor replaced.
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "tee_file_open_ex :%s Error[%u]\n", path.c_str(),
               static_cast<unsigned>(EINVAL));
    // The caller tells a write that can never succeed from a passing failure by errno.
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if (!present) {
    // A missing file is created at its full seed length, so a write at any block offset lands
    // inside the file.
    if (MallocFullFile(m_strRoot, f->m_strName, f->m_nFileLen) != 0) {
      TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "MallocFullFile :%s Len:%u:%u Error[%u]\n", path.c_str(),
                 static_cast<unsigned>(f->m_nFileLen >> 32), static_cast<unsigned>(f->m_nFileLen),
                 static_cast<unsigned>(errno));
      return -1;
    }
    if (created) *created = true;
  }
  TeeFile fd = OpenGameFile(f->m_strName, TEE_FILE_READ_WRITE | TEE_FILE_CREATE);
  if (fd == TEE_INVALID_FILE) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "tee_file_open_ex :%s Error[%u]\n", path.c_str(),
               static_cast<unsigned>(errno));
    return -1;
  }
  int result = 0;
  const int64_t put = tee_write_file_offset(fd, CBtFileInfo::BlockOffset(index, block_size), bytes, len);
  if (put != static_cast<int64_t>(len)) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "tee_write_file_offset[%s]  Want:%u But:%u Error[%u]\n", path.c_str(), len,
               static_cast<unsigned>(put), static_cast<unsigned>(errno));
    result = -1;
  }
  // The time is stamped only when the file already has its seed length and every other block of
  // the file is set in the window. The block being written counts as done because the caller sets
  // its bit. For example, with blocks 100 to 102, bits 100 and 102 set and blk 101 being written,
  // the file counts as finished.
  if (window != nullptr && tee_file_get_fd_size(fd) == f->m_nFileLen) {
    bool finished = true;
    for (uint32_t i = 0; i < f->m_nBlkCount && finished; ++i) {
      const uint32_t other = f->m_nBeginBlk + i;
      finished = other == blk || window->TestBit(other);
    }
    if (finished) {
      TEE_LOG_AT(LOG_DEBUG, "CRawFileSystem", "File [%s] Is Finished\n", path.c_str());
      // A failed time stamp is only logged; the write's result is unchanged.
      if (set_file_lastwrite_time_fd(fd, f->m_nLastWriteTime) != 0) {
        TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "SetFileTime[%s] Error[%u]\n", path.c_str(),
                   static_cast<unsigned>(errno));
      }
    }
  }
  tee_file_close(fd);
  return result;
}

int CRawFileSystem::MallocFullFile(const std::string& root, const std::string& name, uint64_t len) {
  // Truncating and then setting the size leaves exactly len bytes whatever was there before;
  // missing folders are created on the way.
  TeeFile fd = tee_safe_open(StripOneSeparator(root).c_str(), SeedNameToRel(name).c_str(),
                             TEE_FILE_READ_WRITE | TEE_FILE_CREATE | TEE_FILE_TRUNCATE | TEE_SAFE_MAKE_DIRS);
  if (fd == TEE_INVALID_FILE) return -1;
  const int rc = tee_file_set_size(fd, len);
  if (rc != 0) TEE_LOG(LOG_ALERT, "CRawFileSystem", "Failed to Set File. errno = %d.\n", errno);
  tee_file_close(fd);
  return rc == 0 ? 0 : -1;
}

int CRawFileSystem::EraseDirtyData(std::set<uint32_t>* removed, ChangedMap* changed) {
  (void)changed;
  if (!m_pSeedInfo || removed == nullptr) return -1;
  // Each begin block leaves the set before its file is handled, so the set ends empty even when a
  // begin block has no file in the seed. The result of the unlink is not checked.
  while (!removed->empty()) {
    const uint32_t begin = *removed->begin();
    removed->erase(removed->begin());
    const CBtFileInfo* f = m_pSeedInfo->GetBtFileByBegin(begin);
    if (f == nullptr) continue;
    const std::string path = PathOf(*f);
    tee_safe_unlink(StripOneSeparator(m_strRoot).c_str(), SeedNameToRel(f->m_strName).c_str());
    TEE_LOG_AT(LOG_INFO, "CRawFileSystem", "GAME [%u] DEL [%s]\n", m_pSeedInfo->GetGameId(), path.c_str());
  }
  return 0;
}

// Files are looked up in the seed passed in, not the one in use. A file that cannot be opened is
// reported and skipped; a file that opens gets its seed length only when its size differs.
int CRawFileSystem::ResizeFile(const CSeedInfo* seed, ChangedMap* changed) {
  if (seed == nullptr || changed == nullptr) return -1;
  while (!changed->empty()) {
    const uint32_t begin = changed->begin()->first;
    changed->erase(changed->begin());
    const CBtFileInfo* f = seed->GetBtFileByBegin(begin);
    if (f == nullptr) continue;
    const std::string path = SeedNameToPath(m_strRoot, f->m_strName);
    TeeFile fd = OpenGameFile(f->m_strName, TEE_FILE_READ_WRITE);
    if (fd == TEE_INVALID_FILE) {
      if (errno == ENOENT) {
        TEE_CONSOLE("ResizeFile :mis File:%s\n", path.c_str());
      } else {
        TEE_LOG_AT(LOG_ERR, "CRawFileSystem:ResizeFile", "tee_file_open_ex Error\n");
      }
      continue;
    }
    if (tee_file_get_fd_size(fd) != f->m_nFileLen) tee_file_set_size(fd, f->m_nFileLen);
    tee_file_close(fd);
  }
  return 0;
}

int CRawFileSystem::UpdateDir(CBufferSnapshot* window) {
  CFileDirList list(m_strRoot);
  if (list.LoadFromDir(true) != 0) {
    TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "LoadFromDir[%s] Error\n", m_strRoot.c_str());
    return -1;
  }
  // progress is a local counter that nothing reads, so this check reports no progress to anyone.
  std::atomic<uint64_t> progress{0};
  return FastSanityCheck(window, &progress, &list, true);
}

// The seed's CreateAllDir does the work under this root; without a seed the result is -1.
int CRawFileSystem::CreateAllDir() {
  if (!m_pSeedInfo) {
    TEE_LOG_AT(LOG_ERR, "CRawFileSystem", "m_pSeedInfo NULL \n");
    return -1;
  }
  return m_pSeedInfo->CreateAllDir(m_strRoot);
}
