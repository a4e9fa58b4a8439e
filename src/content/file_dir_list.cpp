/*
 * Records the contents of a root folder, walked through descriptor-relative calls, into lists or,
 * in map mode, into maps keyed by the lowercased backslash name, with files and folders kept
 * apart. Each folder's files are recorded before its sub-folders are entered. In map mode,
 * ClearUselessFile then removes the entries marked surplus and drops them from the map.
 * CreateMissingDir makes named folders below the root.
 */
#include "content/file_dir_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "content/seed_name.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_path.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_time.h"

namespace {

struct Entry {
  std::string name;
  struct stat st;
};

int Collect(const TeeSafeEntry& e, void* user) {
  static_cast<std::vector<Entry>*>(user)->push_back({e.name, e.st});
  return 0;
}

// A stamp that cannot be converted is recorded as 0.
uint64_t FileTimeOf(const timespec& ts) {
  uint64_t ft = 0;
  return tee_timespec_to_filetime(ts, &ft) ? ft : 0;
}

// Seed names are at most 255 bytes, so no seed entry lies deeper than 127 folders. Deeper
// folders are recorded but not entered: they can only be surplus, and their removal walks
// by descriptors on its own.
constexpr int kMaxListDepth = 128;

}  // namespace

CFileDirList::CFileDirList(const std::string& root) : m_strRoot(StripOneSeparator(root)) {}

int CFileDirList::LoadFromDir(bool map_mode) {
  if (m_strRoot.empty()) {
    TEE_CONSOLE("CFileDirList::LoadFromDir RootDir Is Empty!\n");
    return -1;
  }
  m_bMapMode = map_mode;
  const int fd = tee_safe_open_dir(m_strRoot.c_str(), "", false);
  if (fd < 0) return -1;
  // The walk starts from an empty base, so every recorded name begins with a backslash, as in
  // \a\b.
  const int rc = Walk(fd, "", 0);
  close(fd);
  return rc;
}

int CFileDirList::Walk(int dir_fd, const std::string& rel_base, int depth) {
  std::vector<Entry> entries;
  // The listing of this folder is complete before any of its sub-folders is walked.
  if (tee_safe_each_entry(dir_fd, Collect, &entries) != 0) return -1;
  // Files of a folder first, then its sub-folders.
  for (const Entry& f : entries) {
    if (S_ISDIR(f.st.st_mode)) continue;
    // Anything that is neither a folder nor a regular file is marked special, and its size is not
    // taken from stat.
    const bool special = !S_ISREG(f.st.st_mode);
    CFileInfo info(special ? 0 : static_cast<uint64_t>(f.st.st_size), FileTimeOf(f.st.st_mtim));
    info.m_bSpecial = special;
    info.m_strDiskName = rel_base + "\\" + f.name;
    // Keys are lowercased, so names that differ only in case collide.
    std::string key = LowerName(info.m_strDiskName);
    m_nTotalSize += info.m_nFileLen;
    if (!m_bMapMode) {
      m_lstFile.emplace_back(std::move(key), std::move(info));
      continue;
    }
    auto [it, fresh] = m_mapFile.try_emplace(key);
    // On a collision the later entry replaces the earlier one after the console note.
    if (!fresh) TEE_CONSOLE("For Map :%s already exist!\n", key.c_str());
    it->second = std::move(info);
  }
  for (const Entry& d : entries) {
    if (!S_ISDIR(d.st.st_mode)) continue;
    CFileInfo info(0, FileTimeOf(d.st.st_mtim));
    info.m_strDiskName = rel_base + "\\" + d.name;
    std::string key = LowerName(info.m_strDiskName);
    const std::string child_base = info.m_strDiskName;
    if (m_bMapMode) {
      m_mapDir[key] = std::move(info);
    } else {
      m_lstDir.emplace_back(std::move(key), std::move(info));
    }
    // A sub-folder found at depth 127 would be at depth 128, so it is recorded but not entered.
    if (depth + 1 >= kMaxListDepth) continue;
    const int child = tee_safe_open_subdir(dir_fd, d.name.c_str());
    // A sub-folder that cannot be opened or walked ends the whole load with -1; entries recorded
    // so far remain.
    if (child < 0) return -1;
    const int rc = Walk(child, child_base, depth + 1);
    close(child);
    if (rc != 0) return -1;
  }
  return 0;
}

void CFileDirList::NoteLeftAlone(const std::string& name) {
  // An entry inside a surplus folder is met twice: by the folder's removal and as a
  // surplus file of its own.
  if (std::find(m_vecLeftAlone.begin(), m_vecLeftAlone.end(), name) == m_vecLeftAlone.end()) {
    m_vecLeftAlone.push_back(name);
  }
}

int CFileDirList::ClearUselessFile(bool directories) {
  if (!m_bMapMode) return -1;
  // directories selects the folder map; otherwise the file map is used.
  auto& map = directories ? m_mapDir : m_mapFile;
  for (auto it = map.begin(); it != map.end();) {
    if (!it->second.IsSurplus()) {
      ++it;
      continue;
    }
    const std::string path = SeedNameToPath(m_strRoot, it->second.m_strDiskName);
    const std::string rel = SeedNameToRel(it->second.m_strDiskName);
    if (it->second.m_bSpecial) {
      // Not ours to delete: an operator's link to shared saves looks just like this.
      NoteLeftAlone(it->second.m_strDiskName);
    } else if (directories) {
      std::vector<std::string> kept;
      const int rc = tee_safe_remove_tree(m_strRoot.c_str(), rel.c_str(), &kept);
      // Each kept path gets a leading slash, is converted to a seed name and is recorded as left
      // alone.
      for (const std::string& k : kept) NoteLeftAlone(tee_disk_to_seed_name("/" + k));
      // The folder counts as deleted whenever the removal does not fail, even if it kept some
      // entries.
      if (rc < 0) {
        TEE_LOG_AT(LOG_ERR, "FILE_DIR", "Delete Dir:%s Error :%u\n", path.c_str(), static_cast<unsigned>(errno));
      } else {
        ++m_nDeletedDirs;
        TEE_LOG_AT(LOG_INFO, "FILE_DIR", "Delete Dir:%s OK :%u\n", path.c_str(), 0u);
      }
    } else if (tee_safe_unlink(m_strRoot.c_str(), rel.c_str()) != 0) {
      TEE_LOG_AT(LOG_ERR, "FILE_DIR", "Delete File:%s Error :%u\n", path.c_str(), static_cast<unsigned>(errno));
    } else {
      ++m_nDeletedFiles;
      TEE_LOG_AT(LOG_INFO, "FILE_DIR", "Delete File:%s OK :%u\n", path.c_str(), 0u);
    }
    // Every surplus entry leaves the map, whether it was removed, failed or left alone, so a
    // second call does not try it again.
    it = map.erase(it);
  }
  return 0;
}

int CFileDirList::CreateMissingDir(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = SeedNameToPath(m_strRoot, name);
    // A failure is logged and the remaining names are still tried; the result is always 0.
    if (tee_safe_make_dirs(m_strRoot.c_str(), SeedNameToRel(name).c_str()) == 0) {
      TEE_LOG_AT(LOG_INFO, "FILE_DIR", "Create Mission Dir :%s OK \n", path.c_str());
    } else {
      TEE_LOG_AT(LOG_ERR, "FILE_DIR", "Create Mission Dir :%s Error :%u\n", path.c_str(),
                 static_cast<unsigned>(errno));
    }
  }
  return 0;
}
