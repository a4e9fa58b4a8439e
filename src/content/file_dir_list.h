#pragma once
// CFileDirList: the listing of one game directory tree as it is on disk, set against the
// seed (CSeedInfo::CompareWithDir) before the raw file system trusts or repairs the
// directory. Names are relative to the root, start with a backslash and are stored
// lower-cased; each record remembers the disk's own spelling. The listing never follows a
// link: links, FIFOs, sockets and devices are listed as files marked special. Built and
// used by one thread.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "content/file_info.h"

class CFileDirList {
 public:
  explicit CFileDirList(const std::string& root);

  // Lists the tree (files of a folder, then its sub-folders, recursively). In map mode the
  // records go into the name maps (the only mode the engine uses).
  int LoadFromDir(bool map_mode = true);
  // Deletes every surplus entry of the file map, or of the directory map (with everything
  // in each directory); -1 unless in map mode. Links, FIFOs, sockets and devices are left
  // where they are (also inside surplus folders) and listed in LeftAlone(). Nothing is
  // ever deleted or followed through a link.
  int ClearUselessFile(bool directories);
  // Creates each named directory (and missing parents) under the root; 0.
  int CreateMissingDir(const std::vector<std::string>& names);
  uint64_t GetTotalSize() const { return m_nTotalSize; }
  const std::string& Root() const { return m_strRoot; }
  bool IsMapMode() const { return m_bMapMode; }

  std::map<std::string, CFileInfo>& Files() { return m_mapFile; }
  std::map<std::string, CFileInfo>& Dirs() { return m_mapDir; }
  const std::map<std::string, CFileInfo>& Files() const { return m_mapFile; }
  const std::map<std::string, CFileInfo>& Dirs() const { return m_mapDir; }
  const std::list<std::pair<std::string, CFileInfo>>& FileList() const { return m_lstFile; }
  // Surplus links and special files ClearUselessFile did not delete ('\' names).
  const std::vector<std::string>& LeftAlone() const { return m_vecLeftAlone; }
  uint32_t DeletedFiles() const { return m_nDeletedFiles; }
  uint32_t DeletedDirs() const { return m_nDeletedDirs; }

 private:
  int Walk(int dir_fd, const std::string& rel_base, int depth);
  void NoteLeftAlone(const std::string& name);

  std::list<std::pair<std::string, CFileInfo>> m_lstFile;
  std::list<std::pair<std::string, CFileInfo>> m_lstDir;
  std::map<std::string, CFileInfo> m_mapFile;
  std::map<std::string, CFileInfo> m_mapDir;
  std::string m_strRoot;
  uint64_t m_nTotalSize = 0;
  bool m_bMapMode = false;
  std::vector<std::string> m_vecLeftAlone;
  uint32_t m_nDeletedFiles = 0;
  uint32_t m_nDeletedDirs = 0;
};
