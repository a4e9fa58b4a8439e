#include "content/file_dir_list.h"

#include <cerrno>

#include "content/content_log.h"
#include "content/seed_name.h"
#include "runtime/system_log.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_path.h"

namespace {

struct Entry {
  std::string name;
  uint64_t size;
  uint64_t mtime;
};

int Collect(const TeeFindData* data, const char* name, const char*, void* user) {
  static_cast<std::vector<Entry>*>(user)->push_back({name, data->size, data->last_write_time});
  return 0;
}

}  // namespace

CFileDirList::CFileDirList(const std::string& root) : m_strRoot(StripOneSeparator(root)) {}

int CFileDirList::LoadFromDir(bool map_mode) {
  if (m_strRoot.empty()) {
    ContentPrint("CFileDirList::LoadFromDir RootDir Is Empty!\n");
    return -1;
  }
  m_bMapMode = map_mode;
  return Walk(m_strRoot);
}

int CFileDirList::Walk(const std::string& disk_dir) {
  std::vector<Entry> files, dirs;
  if (tee_each_file_in_dir(disk_dir.c_str(), Collect, &files) != 0 ||
      tee_each_dir_in_dir(disk_dir.c_str(), Collect, &dirs) != 0) {
    return -1;
  }
  const std::string rel_base = tee_disk_to_seed_name(disk_dir.substr(m_strRoot.size()));
  for (const Entry& f : files) {
    CFileInfo info(f.size, f.mtime);
    info.m_strDiskName = rel_base + "\\" + f.name;
    std::string key = LowerName(info.m_strDiskName);
    m_nTotalSize += f.size;
    if (!m_bMapMode) {
      m_lstFile.emplace_back(std::move(key), std::move(info));
      continue;
    }
    auto [it, fresh] = m_mapFile.try_emplace(key);
    if (!fresh) ContentPrint("For Map :%s already exist!\n", key.c_str());
    it->second = std::move(info);
  }
  for (const Entry& d : dirs) {
    CFileInfo info(0, d.mtime);
    info.m_strDiskName = rel_base + "\\" + d.name;
    std::string key = LowerName(info.m_strDiskName);
    if (m_bMapMode) {
      m_mapDir[key] = std::move(info);
    } else {
      m_lstDir.emplace_back(std::move(key), std::move(info));
    }
    if (Walk(disk_dir + "/" + d.name) != 0) return -1;
  }
  return 0;
}

int CFileDirList::ClearUselessFile(bool directories) {
  if (!m_bMapMode) return -1;
  auto& map = directories ? m_mapDir : m_mapFile;
  for (auto it = map.begin(); it != map.end();) {
    if (!it->second.IsSurplus()) {
      ++it;
      continue;
    }
    const std::string path = SeedNameToPath(m_strRoot, it->second.m_strDiskName);
    if (directories) {
      const int rc = tee_delete_dir_tree(path.c_str());
      if (rc < 0) {
        TEE_LOG_AT(LOG_ERR, "FILE_DIR", "Delete Dir:%s Error :%u\n", path.c_str(), static_cast<unsigned>(errno));
      } else {
        TEE_LOG_AT(LOG_INFO, "FILE_DIR", "Delete Dir:%s OK :%u\n", path.c_str(), 0u);
      }
    } else if (tee_file_delete(path.c_str()) != 0) {
      TEE_LOG_AT(LOG_ERR, "FILE_DIR", "Delete File:%s Error :%u\n", path.c_str(), static_cast<unsigned>(errno));
    } else {
      TEE_LOG_AT(LOG_INFO, "FILE_DIR", "Delete File:%s OK :%u\n", path.c_str(), 0u);
    }
    it = map.erase(it);
  }
  return 0;
}

int CFileDirList::CreateMissingDir(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = SeedNameToPath(m_strRoot, name);
    if (tee_create_dir_path(path.c_str()) == 0) {
      TEE_LOG_AT(LOG_INFO, "FILE_DIR", "Create Mission Dir :%s OK \n", path.c_str());
    } else {
      TEE_LOG_AT(LOG_ERR, "FILE_DIR", "Create Mission Dir :%s Error :%u\n", path.c_str(),
                 static_cast<unsigned>(errno));
    }
  }
  return 0;
}
