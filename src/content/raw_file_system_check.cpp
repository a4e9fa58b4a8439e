// The sanity checks of CRawFileSystem: which blocks of a game directory are already good.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "content/block_hasher.h"
#include "content/buffer_snapshot.h"
#include "content/file_dir_list.h"
#include "content/raw_file_system.h"
#include "content/seed_name.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_file.h"
#include "runtime/tee_safe_path.h"

namespace {

struct NameCollector {
  std::string want_lower;
  std::string found;
};

int FindNoCase(const TeeSafeEntry& e, void* user) {
  auto* c = static_cast<NameCollector*>(user);
  // Only a real file or folder is renamed; a link keeps its name and stays a link.
  if ((S_ISREG(e.st.st_mode) || S_ISDIR(e.st.st_mode)) && LowerName(e.name) == c->want_lower) {
    c->found = e.name;
    return -1;  // stop the walk
  }
  return 0;
}

// True when a regular file stands at the seed name, reached without a link.
bool RegularAt(const std::string& root, const std::string& name) {
  struct stat st {};
  return tee_safe_lstat(StripOneSeparator(root).c_str(), SeedNameToRel(name).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

bool DirAt(const std::string& root, const std::string& name) {
  struct stat st {};
  return tee_safe_lstat(StripOneSeparator(root).c_str(), SeedNameToRel(name).c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// One seed file whose blocks are hashed in the second pass.
struct PendingFile {
  const CBtFileInfo* file;
  uint64_t listed_time;
  bool trimmed;  // cutting the file changed its time on disk
};

}  // namespace

int MatchNameCase(const std::string& root, const std::string& seed_name) {
  int fd = tee_safe_open_dir(StripOneSeparator(root).c_str(), "", false);
  if (fd < 0) return -1;
  int rc = 0;
  size_t start = 0;
  while (rc == 0 && start < seed_name.size()) {
    size_t end = seed_name.find_first_of("\\/", start);
    if (end == std::string::npos) end = seed_name.size();
    const std::string part = seed_name.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    struct stat st {};
    if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      NameCollector c{LowerName(part), {}};
      tee_safe_each_entry(fd, FindNoCase, &c);
      if (c.found.empty() || renameat(fd, c.found.c_str(), fd, part.c_str()) != 0) rc = -1;
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      rc = -1;  // a link or special file holds the name: the seed's spelling is not there
    }
    if (rc == 0 && start < seed_name.size()) {
      const int next = tee_safe_open_subdir(fd, part.c_str());
      close(fd);
      fd = next;
      if (fd < 0) return -1;
    }
  }
  close(fd);
  return rc;
}

int CRawFileSystem::FastSanityCheck(CBufferSnapshot* window, std::atomic<uint64_t>* progress, CFileDirList* list,
                                    bool compare) {
  return SanityCheck(false, window, progress, list, compare);
}

int CRawFileSystem::FullSanityCheck(CBufferSnapshot* window, std::atomic<uint64_t>* progress, CFileDirList* list,
                                    bool compare) {
  return SanityCheck(true, window, progress, list, compare);
}

int CRawFileSystem::SanityCheck(bool full, CBufferSnapshot* window, std::atomic<uint64_t>* progress,
                                CFileDirList* list, bool compare) {
  if (!m_pSeedInfo || window == nullptr) return -1;
  m_report = SanityReport{};
  const CSeedInfo& seed = *m_pSeedInfo;
  std::atomic<uint64_t> local_progress{0};
  if (progress == nullptr) progress = &local_progress;

  std::unique_ptr<CFileDirList> own;
  if (list == nullptr) {
    own = std::make_unique<CFileDirList>(m_strRoot);
    if (own->LoadFromDir(true) != 0) {
      TEE_LOG_AT(LOG_INFO, "FILESYSTEM", "CFileDirList LoadFromDir(%s) Error\n", m_strRoot.c_str());
      return -1;
    }
    list = own.get();
  }

  if (compare) {
    std::vector<const CBtFileInfo*> missing_files;
    std::vector<std::string> missing_dirs;
    const uint32_t t0 = tee_get_tick_count();
    const int rc = seed.CompareWithDir(list, &missing_files, &missing_dirs);
    TEE_LOG(LOG_ALERT, "FILESYSTEM", "CompareWithDir waste time :%d MS\n", static_cast<int>(tee_get_tick_count() - t0));
    if (rc != 0) {
      TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "CompareWithDir[%s] Error\n", m_strRoot.c_str());
      return -1;
    }
    list->ClearUselessFile(true);
    list->ClearUselessFile(false);
    m_report.dirs_deleted = list->DeletedDirs();
    m_report.files_deleted = list->DeletedFiles();
    m_report.left_alone = list->LeftAlone();
    list->CreateMissingDir(missing_dirs);
    // A directory kept because it differs only in case gets the seed's spelling, so the
    // game finds it on a case-sensitive disk.
    for (const std::string& dir : seed.Dirs()) {
      if (!DirAt(m_strRoot, dir) && MatchNameCase(m_strRoot, dir) == 0) ++m_report.names_recased;
    }
    if (full) seed.CreateEmptyFile(m_strRoot);
  }

  // First pass, one file at a time in block order: what is on disk, what can be trusted
  // as it stands, which files must be hashed.
  const uint32_t block_size = seed.GetBlockSize();
  std::vector<PendingFile> pending;
  std::vector<HashFileJob> jobs;
  for (const auto& [begin, fp] : seed.Files()) {
    if (Cancelled()) break;
    const CBtFileInfo& f = *fp;
    const std::string path = PathOf(f);
    auto it = list->Files().find(NameKey(f.m_strName));
    if (it == list->Files().end() || it->second.m_bSpecial) {
      // A link or special file at the name is never read: the file is missing.
      if (it != list->Files().end() && !compare) m_report.left_alone.push_back(it->second.m_strDiskName);
      progress->fetch_add(f.m_nFileLen, std::memory_order_relaxed);
      m_report.blocks_missing += f.m_nBlkCount;
      TEE_LOG_AT(LOG_INFO, "FILESYSTEM", "sanity mis File:%s\n", path.c_str());
      continue;
    }
    CFileInfo& listed = it->second;
    // On a case-sensitive disk the file must carry the seed's spelling to be found later.
    if (listed.m_strDiskName != f.m_strName && !RegularAt(m_strRoot, f.m_strName)) {
      if (MatchNameCase(m_strRoot, f.m_strName) == 0) ++m_report.names_recased;
    }
    if (!full && listed.m_nFileLen != 0 && listed.m_nFileLen == f.m_nFileLen &&
        listed.m_nLastWriteTime == f.m_nLastWriteTime && RegularAt(m_strRoot, f.m_strName)) {
      TEE_LOG_AT(LOG_INFO, "FILESYSTEM", "sanity FastMatch File:%s\n", path.c_str());
      for (uint32_t i = 0; i < f.m_nBlkCount && !Cancelled(); ++i) window->SetBit(f.m_nBeginBlk + i);
      progress->fetch_add(f.m_nFileLen, std::memory_order_relaxed);
      m_report.blocks_good += f.m_nBlkCount;
      continue;
    }
    // Only a file that must be cut back is opened for writing: a read-only game file whose
    // blocks are good is hashed like any other instead of counting as missing.
    const bool longer = listed.m_nFileLen > f.m_nFileLen;
    if (longer && listed.OpenFile(m_strRoot, f.m_strName) != 0) {
      TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "Open File:%s Error:u\n", path.c_str());
      progress->fetch_add(f.m_nFileLen, std::memory_order_relaxed);
      m_report.blocks_missing += f.m_nBlkCount;
      continue;
    }
    bool trimmed = false;
    if (longer) {
      TEE_LOG_AT(LOG_WARNING, "FILESYSTEM", "File:%s DiskLen:%" PRIu64 " Seed Len:%" PRIu64 " MISMATCH resize it Error:%u\n",
                 path.c_str(), listed.m_nFileLen, f.m_nFileLen, 0u);
      if (tee_file_set_size(listed.Handle(), f.m_nFileLen) != 0) {
        TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "File:%s Resize To%" PRIu64 " Error:%u\n", path.c_str(), f.m_nFileLen, 0u);
      } else {
        ++m_report.files_trimmed;
        trimmed = true;
      }
    }
    listed.CloseFile();
    pending.push_back({&f, listed.m_nLastWriteTime, trimmed});
    const uint32_t first_out = jobs.empty() ? 0 : jobs.back().first_out + jobs.back().block_count;
    jobs.push_back({StripOneSeparator(m_strRoot), SeedNameToRel(f.m_strName), f.m_nFileLen, block_size,
                    f.m_nBlkCount, first_out});
  }

  // Second pass: hash the blocks of every pending file on all cores.
  uint64_t total = 0;
  for (const auto& [begin, fp] : seed.Files()) total += fp->m_nFileLen;
  CBlockHasher::BlockDone on_block;
  if (full && tovrek::ConsoleIsOpen()) {
    on_block = [&](size_t job, uint32_t index, uint32_t len, uint32_t ms) {
      const double done = total ? static_cast<double>(progress->load()) / static_cast<double>(total) : 1.0;
      TEE_CONSOLE_ERR("\r%.2f->Blk:%05u[%04u] DataLen:%05uKB Use:%04u ms", done,
                      pending[job].file->m_nBeginBlk + index, index, len / 1024, ms);
    };
  }
  std::vector<BlockHashResult> results;
  CBlockHasher hasher;
  if (hasher.Run(jobs, &results, &m_bCancel, progress, on_block) != 0 || Cancelled()) {
    m_report.cancelled = true;
    return 0;
  }

  // Third pass, in block order again: compare with the seed and mark the good blocks.
  for (size_t k = 0; k < pending.size(); ++k) {
    const CBtFileInfo& f = *pending[k].file;
    const std::string path = PathOf(f);
    bool good = true;
    for (uint32_t i = 0; i < f.m_nBlkCount; ++i) {
      const uint32_t blk = f.m_nBeginBlk + i;
      const BlockHashResult& r = results[jobs[k].first_out + i];
      uint8_t want[20];
      if (seed.GetBlkHash(blk, want) != 0) {
        TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "sanity GetBlkHash :%u File:%s\n", blk, path.c_str());
      } else if (!r.ok) {
        TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "sanity ReadFullBlk :%u[%u] File:%s\n", blk, i, path.c_str());
      } else if (std::memcmp(want, r.hash.data(), 20) == 0) {
        window->SetBit(blk);
        ++m_report.blocks_good;
        continue;
      } else if (full) {
        TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "sanity ReadFullBlk :%u[%u]SHA ERROR File:%s\n", blk, i, path.c_str());
      } else {
        TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "sanity ReadFullBlk SHA ERROR:%u[%u] File:%s BlkLen:%u\n", blk, i,
                   path.c_str(), seed.GetBlockLen(blk));
      }
      good = false;
      ++m_report.blocks_bad;
    }
    if (good && (pending[k].listed_time != f.m_nLastWriteTime || pending[k].trimmed)) {
      if (full) {
        TEE_LOG_AT(LOG_INFO, "FILESYSTEM", "Full SanityCheck File Is Ok:%s\n", path.c_str());
      } else {
        TEE_LOG_AT(LOG_INFO, "FILESYSTEM", "Fast SanityCheck File Is Ok:%s\n", path.c_str());
      }
      if (tee_safe_set_mtime(StripOneSeparator(m_strRoot).c_str(), SeedNameToRel(f.m_strName).c_str(),
                             f.m_nLastWriteTime) != 0) {
        TEE_LOG_AT(LOG_ERR, "FILESYSTEM", "SetFileTime[%s] Error\n", path.c_str());
      }
    }
  }
  if (full) TEE_CONSOLE_ERR("\n");
  return 0;
}
