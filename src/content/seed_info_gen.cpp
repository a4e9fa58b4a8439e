// Building a seed from a directory on disk, and laying out the directories and empty files
// a seed names.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "content/block_hasher.h"
#include "content/content_log.h"
#include "content/seed_info.h"
#include "content/seed_name.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "runtime/tee_safe_path.h"

namespace {

struct Listed {
  std::string name;
  uint64_t size = 0;
  uint64_t mtime = 0;
};

int CollectEntry(const TeeFindData* data, const char* name, const char*, void* user) {
  static_cast<std::vector<Listed>*>(user)->push_back({name, data->size, data->last_write_time});
  return 0;
}

}  // namespace

struct CSeedInfo::WalkState {
  std::vector<HashFileJob> jobs;
  std::vector<std::string>* skipped = nullptr;
  std::set<std::string> keys;  // names as the readers compare them
};

int CSeedInfo::WalkDir(const std::string& disk_dir, WalkState* state) {
  std::vector<Listed> files, dirs;
  if (tee_each_file_in_dir(disk_dir.c_str(), CollectEntry, &files) != 0 ||
      tee_each_dir_in_dir(disk_dir.c_str(), CollectEntry, &dirs) != 0) {
    ContentLog(kLogErr, "CSeedInfo", "GenSeed cannot list %s\n", disk_dir.c_str());
    m_strBuildError = "cannot list the folder " + disk_dir + ": " + std::strerror(errno);
    return -1;
  }
  // The platform lists in no useful order; sorting makes the same tree give the same seed.
  auto by_name = [](const Listed& a, const Listed& b) { return a.name < b.name; };
  std::sort(files.begin(), files.end(), by_name);
  std::sort(dirs.begin(), dirs.end(), by_name);
  const std::string rel_base = tee_disk_to_seed_name(disk_dir.substr(m_strRootPath.size()));
  auto seed_name = [&](const std::string& leaf) -> std::string { return rel_base + "\\" + leaf; };
  auto carried = [&](const std::string& leaf, const std::string& name) {
    // '\' is the separator of seed names; a Linux name holding one cannot be carried, nor
    // can a name longer than the one-byte length fields allow.
    // A name our own parser would refuse (a first folder named like a drive, "C:") is
    // refused here too, so no seed is made that its readers cannot take.
    // Names that differ only in case are one name to every reader (and to Windows peers).
    if (leaf.find('\\') != std::string::npos || name.size() > 255 || !IsSafeSeedName(name) ||
        !state->keys.insert(NameKey(name)).second) {
      ContentLog(kLogErr, "CSeedInfo", "GenSeed cannot carry the name %s\n", name.c_str());
      m_strBuildError = "cannot carry the name " + disk_dir + "/" + leaf +
                        " (a '\\' in it, longer than 255 bytes, unsafe, or the same as another but for case)";
      return false;
    }
    return true;
  };

  for (const Listed& f : files) {
    const std::string name = seed_name(f.name);
    // The state files and the leftovers of their interrupted writes ("<state file>.tmp...")
    // are the engine's own; a seed naming them would be refused by every reader.
    if (NamesStateFile(name)) {
      TEE_CONSOLE("Skip File:%s\n", f.name.c_str());
      continue;
    }
    const std::string path = disk_dir + "/" + f.name;
    struct stat st {};
    // Links and special files are not game content: a link's listed size is not the size
    // of what reading it yields.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      TEE_CONSOLE("Skip File:%s\n", path.c_str());
      if (state->skipped != nullptr) state->skipped->push_back(name);
      continue;
    }
    if (!carried(f.name, name)) return -1;
    const CBtFileInfo* entry = AddFile(name, f.size, f.mtime);
    if (entry == nullptr) {
      ContentLog(kLogErr, "CSeedInfo", "GenSeed: %s needs more blocks, or a longer last block, than 32 bits can number\n", name.c_str());
      m_strBuildError = path + " is too large for this block size";
      return -1;
    }
    if (entry->m_nBlkCount != 0) {
      state->jobs.push_back({m_strRootPath, SeedNameToRel(name), f.size, m_nBlockSize, entry->m_nBlkCount,
                             entry->m_nBeginBlk});
    }
  }
  for (const Listed& d : dirs) {
    const std::string name = seed_name(d.name);
    if (NamesStateFile(name)) {
      TEE_CONSOLE("Skip Dir:%s\n", name.c_str());
      if (state->skipped != nullptr) state->skipped->push_back(name);
      continue;
    }
    if (!carried(d.name, name)) return -1;
    AddDir(name);
    if (WalkDir(disk_dir + "/" + d.name, state) != 0) return -1;
  }
  return 0;
}

int CSeedInfo::GenSeed(const std::string& dir, uint32_t block_size, const char* exe_name, const char* exe_param,
                       const char* game_name, std::atomic<uint64_t>* progress, std::vector<std::string>* skipped) {
  // The parser refuses smaller blocks; a seed nobody can read is not made.
  m_strBuildError.clear();
  if (dir.empty() || tee_is_dir(dir.c_str()) != 1 || block_size < seed_format::kMinBlockSize) {
    m_strBuildError = "not a folder, or a block size below 1 KiB";
    return -1;
  }
  BeginBuild(block_size);
  m_strRootPath = StripOneSeparator(dir);
  m_strExeName = exe_name ? exe_name : "";
  m_strExeParam = exe_param ? exe_param : "";
  m_strGameName = game_name ? game_name : "";
  WalkState state;
  state.skipped = skipped;
  if (WalkDir(m_strRootPath, &state) != 0) return -1;

  CBlockHasher hasher;
  std::vector<BlockHashResult> hashes;
  hasher.Run(state.jobs, &hashes, nullptr, progress);
  if (hashes.size() < m_nBlockCount) {
    m_strBuildError = "the blocks could not be hashed";
    return -1;
  }
  for (const HashFileJob& job : state.jobs) {
    for (uint32_t i = 0; i < job.block_count; ++i) {
      const BlockHashResult& r = hashes[job.first_out + i];
      if (!r.ok) {
        TEE_CONSOLE("GenFileSha1 %s Error\n", job.path.c_str());
        ContentLog(kLogErr, "CSeedInfo", "GenFileSha1 %s Error\n", job.path.c_str());
        m_strBuildError = "cannot read " + job.root + "/" + job.path + " in full (unreadable, or it shrank while it was read)";
        return -1;
      }
      SetBlkHash(job.first_out + i, r.hash.data());
    }
  }
  std::vector<uint8_t> scratch;
  return GenSeed(&scratch, true);
}

int CSeedInfo::GenFileSha1(const std::string& path, uint32_t block_size, uint32_t begin_blk) {
  uint64_t len = 0;
  if (tee_get_file_len(path.c_str(), &len) != 0) {
    ContentLog(kLogErr, "CSeedInfo", "tee_get_file_len :%s error\n", path.c_str());
    return -1;
  }
  // The folder of the path is trusted; its last component must be a regular file.
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  HashFileJob job{folder, leaf, len, block_size, CBtFileInfo::BlockCountFor(len, block_size), 0};
  (void)begin_blk;  // hashes are appended; the caller numbers the blocks
  std::vector<BlockHashResult> hashes;
  CBlockHasher hasher;
  if (hasher.Run({job}, &hashes) != 0) return -1;
  for (uint32_t i = 0; i < job.block_count; ++i) {
    if (!hashes[i].ok) {
      ContentLog(kLogErr, "CSeedInfo", "File:%s gen sha1 Blkd:%uerror\n", path.c_str(), i);
      return -1;
    }
  }
  for (uint32_t i = 0; i < job.block_count; ++i) m_vecBlkHash.push_back(hashes[i].hash);
  return 0;
}

int CSeedInfo::CreateAllDir(const std::string& root) const {
  if (root.empty()) {
    TEE_LOG_AT(LOG_ERR, "CSeedInfo", "CreateAllDir Dir LIST is EMPTY\n");
    return -1;
  }
  int result = 0;
  for (const std::string& dir : m_vecDir) {
    const std::string path = SeedNameToPath(root, dir);
    // A link standing for a folder is never followed: the folder counts as not made.
    if (tee_safe_make_dirs(StripOneSeparator(root).c_str(), SeedNameToRel(dir).c_str()) != 0) {
      TEE_LOG_AT(LOG_ERR, "CSeedInfo", "CreateAllDir %s Error \n", path.c_str());
      result = -1;
    }
  }
  return result;
}

int CSeedInfo::CreateEmptyFile(const std::string& root) const {
  if (root.empty()) {
    TEE_LOG_AT(LOG_ERR, "CSeedInfo", "CreateAllDir Dir LIST is EMPTY\n");
    return -1;
  }
  const std::string base = StripOneSeparator(root);
  for (const auto& f : m_vecEmptyFile) {
    // Only a regular file reached without a link is emptied and re-dated; anything else
    // standing at the name is skipped like a file that cannot be opened.
    TeeFile fd = tee_safe_open(base.c_str(), SeedNameToRel(f->m_strName).c_str(), TEE_FILE_READ_WRITE | TEE_FILE_CREATE);
    if (fd == TEE_INVALID_FILE) continue;
    if (tee_file_get_fd_size(fd) != 0) tee_file_set_size(fd, 0);
    set_file_lastwrite_time_fd(fd, f->m_nLastWriteTime);
    tee_file_close(fd);
  }
  return 0;
}
