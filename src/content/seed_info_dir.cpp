// Setting a seed against a listing of the game directory on disk.
#include <set>

#include "content/content_log.h"
#include "content/file_dir_list.h"
#include "content/scope_timer.h"
#include "content/seed_info.h"
#include "content/seed_name.h"
#include "runtime/system_log.h"

namespace {
bool IsStateFileName(const std::string& name) {
  return name.find(kSeedStateFile) != std::string::npos || name.find(kBitmapStateFile) != std::string::npos;
}
}  // namespace

int CSeedInfo::CompareWithDir(CFileDirList* list, std::vector<const CBtFileInfo*>* missing_files,
                              std::vector<std::string>* missing_dirs) const {
  if (list == nullptr || missing_files == nullptr || missing_dirs == nullptr) return -1;
  auto& dirs = list->Dirs();
  if (dirs.empty()) {
    missing_dirs->insert(missing_dirs->end(), m_vecDir.begin(), m_vecDir.end());
  } else {
    std::set<std::string> seed_dirs_lower;
    for (const std::string& dir : m_vecDir) {
      const std::string lower = NameKey(dir);
      seed_dirs_lower.insert(lower);
      auto it = dirs.find(lower);
      if (it == dirs.end()) {
        missing_dirs->push_back(dir);
      } else {
        // Matched: the directory stays and is not looked at again.
        dirs.erase(it);
      }
    }
    for (auto& [name, info] : dirs) {
      if (seed_dirs_lower.count(name) != 0) {
        TEE_LOG(LOG_ERR, "CSeedInfo", "Missing DIR :%s <> %s \n", name.c_str(), info.m_strDiskName.c_str());
        continue;
      }
      info.m_nMark |= CFileInfo::kMarkSurplus;
    }
  }

  auto& files = list->Files();
  ScopeTimer timer("Build Tmp Map", 0, this);
  if (files.empty()) {
    for (const auto& [begin, f] : m_mapBlkFile) missing_files->push_back(f.get());
    return 0;
  }
  std::map<std::string, const CBtFileInfo*> seed_files;
  for (const auto& [begin, f] : m_mapBlkFile) {
    std::string lower = NameKey(f->m_strName);
    // A link or special file standing at the name is no copy of the file: the file is
    // missing, and the entry is never opened in its place.
    auto on_disk = files.find(lower);
    if (on_disk == files.end() || on_disk->second.m_bSpecial) missing_files->push_back(f.get());
    seed_files.emplace(std::move(lower), f.get());
  }
  // Zero-length files compare case-insensitively like every other name; comparing the
  // lower-cased listing with the seed's own spelling would delete an empty file whose
  // seed name has capitals.
  std::set<std::string> empty_lower;
  for (const auto& f : m_vecEmptyFile) empty_lower.insert(NameKey(f->m_strName));
  for (auto& [name, info] : files) {
    auto it = seed_files.find(name);
    if (it != seed_files.end() && !info.m_bSpecial) {
      info.m_pBtFile = it->second;
      continue;
    }
    if (IsStateFileName(name) || (empty_lower.count(name) != 0 && !info.m_bSpecial)) continue;
    info.m_nMark |= CFileInfo::kMarkSurplus;
  }
  return 0;
}
