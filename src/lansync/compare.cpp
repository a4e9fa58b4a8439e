#include "lansync/compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "lansync/tree_path.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_writable_parent.h"

namespace {

// Folders nested deeper than this are refused rather than followed: real game trees are
// a few levels deep, and the bound keeps the recursion finite.
constexpr int kMaxDepth = 256;
// The limiter pauses in steps of this length.
constexpr uint32_t kThrottleStepMs = 10;
// Copies of a file whose source keeps changing under them before that file is given up.
constexpr int kCopyTries = 3;

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The error texts are printf formats with a path and a code; paths may be long.
__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

std::string WithSlash(std::string root) {
  if (!root.empty() && root.back() != '/') root.push_back('/');
  return root;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when one of the two folders is the other or lies inside it, links resolved; a
// destination that does not exist yet is judged by the folders it would be made in.
bool TreesOverlap(const std::string& src, const std::string& dst) {
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::canonical(src, ec);
  if (ec) return false;
  const std::filesystem::path b = std::filesystem::weakly_canonical(dst, ec);
  if (ec) return false;
  auto inside = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
      if (o->empty()) continue;  // the empty last element of a path with a trailing slash
      if (i == inner.end() || *i != *o) return false;
    }
    return true;
  };
  return inside(a, b) || inside(b, a);
}

bool IsDirectory(const std::string& path) { return tee_is_dir(path.c_str()) == 1; }

// Makes a folder and its missing parents; 0 or -1.
int MakeDirectories(const std::string& path) { return tee_create_dir_path(path.c_str()); }

// "Clearing the attributes" of a folder: give the owner full access back so entries can be
// added to or removed from a folder the mirror made read-only in an earlier run.
void ClearDirAttributes(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU) {
    ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
}

// Runs a POSIX-style `op` (0, or -1 with errno) with the runtime's retry after making the
// folder of `path` writable; returns 0 or the errno value of the last failure.
int WithWritableParent(const std::string& path, const std::function<int()>& op) {
  return tee_with_writable_parent(path.c_str(), op) == 0 ? 0 : errno;
}

bool IsDotOrDotDot(const char* leaf) {
  return leaf[0] == '.' && (leaf[1] == 0 || (leaf[1] == '.' && leaf[2] == 0));
}

// Calls fn(folder descriptor, entry name) for every entry of `path` but "." and ".."; fn
// returns 0 to go on or an errno value to stop with. Returns 0 or the errno of the failed
// open, read or fn.
template <class Fn>
int ForEachEntry(const std::string& path, Fn&& fn) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno;
  const int fd = ::dirfd(dir);
  int rc = 0;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      rc = errno;
      break;
    }
    if (IsDotOrDotDot(ent->d_name)) continue;
    rc = fn(fd, ent->d_name);
    if (rc != 0) break;
  }
  ::closedir(dir);
  return rc;
}

TCompItem MakeItem(std::string name, const struct statx& sx) {
  TCompItem item;
  item.m_strUpperName = UpperName(name);
  item.m_strName = std::move(name);
  item.m_nSize = sx.stx_size;
  item.m_tLastWrite = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  item.m_tLastAccess = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
  if (sx.stx_mask & STATX_BTIME) {
    item.m_tCreation = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
  }
  item.m_nAttributes = sx.stx_mode & kCompAttributeMask;
  return item;
}

}  // namespace

TCompare::TCompare(std::string strSrc, std::string strDst, int32_t nMode, uint32_t nSpeedLimit,
                   uint32_t nFreeSpaceLow, uint32_t nFreeSpaceHigh, void* pContext, FSyncPathProgress pProgress)
    : m_strSrcRoot(WithSlash(std::move(strSrc))),
      m_strDstRoot(WithSlash(std::move(strDst))),
      m_nMode(MapMode(nMode)),
      m_nSpeedLimit(nSpeedLimit),
      m_bMirror(MapMode(nMode) == kModeMirror ? 1 : 0),
      m_nRequiredFree((static_cast<uint64_t>(nFreeSpaceHigh) << 32) | nFreeSpaceLow),
      m_pContext(pContext),
      m_pProgress(pProgress),
      m_pSleep(&SleepMs) {
  if (m_nSpeedLimit != 0) {
    // About ten progress steps per second of the limit, so each pause stays short.
    m_copier.SetChunkBytes(m_nSpeedLimit / 10);
  }
}

std::string TCompare::SizeText(uint64_t nBytes) {
  char buf[64];
  const double v = static_cast<double>(nBytes);
  if (nBytes < (1ull << 10)) {
    std::snprintf(buf, sizeof buf, "%llu BYTE", static_cast<unsigned long long>(nBytes));
  } else if (nBytes < (1ull << 20)) {
    std::snprintf(buf, sizeof buf, "%f KB", v / (1ull << 10));
  } else if (nBytes < (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%f MB", v / (1ull << 20));
  } else if (nBytes >= (1ull << 40)) {
    std::snprintf(buf, sizeof buf, "%f TB", v / (1ull << 40));
  } else {
    std::snprintf(buf, sizeof buf, "%f GB", v / (1ull << 30));
  }
  return buf;
}

bool TCompare::Execute(std::string& strErr) {
  strErr.clear();
  try {
    return Run(strErr);
  } catch (const std::exception& e) {
    strErr = std::string("StartUpdate exception:") + "," + e.what();
  } catch (...) {
    strErr = std::string("StartUpdate exception:") + "," + "unknow exception!";
  }
  return false;
}

bool TCompare::Run(std::string& strErr) {
  if (m_strSrcRoot.empty()) {
    strErr = "Src Directory is empty!";
    return false;
  }
  if (m_strDstRoot.empty()) {
    strErr = "Dst Directory is empty!";
    return false;
  }
  if (!IsDirectory(m_strSrcRoot)) {
    strErr = "Src Directory not exists:[" + m_strSrcRoot + "]";
    return false;
  }
  if (TreesOverlap(m_strSrcRoot, m_strDstRoot)) {
    // Copying a tree into itself would copy its own copies, and a mirror into a folder that
    // holds the source would delete the source as an extra.
    strErr = "Src and Dst overlap:[" + m_strSrcRoot + "] [" + m_strDstRoot + "]";
    return false;
  }
  if (!IsDirectory(m_strDstRoot) && MakeDirectories(m_strDstRoot) != 0) {
    strErr = "Dst Directory not exists and create fail! [" + m_strDstRoot + "]";
    return false;
  }
  if (m_nRequiredFree != 0 && !CheckFreeSpace(strErr)) return false;

  if (!ListTree(m_strSrcRoot, m_vSrcFiles, m_vSrcDirs, strErr)) return false;
  if (!ListTree(m_strDstRoot, m_vDstFiles, m_vDstDirs, strErr)) return false;
  CompareTrees();
  RemoveStaleTemporaries();
  if (m_bMirror && !DeleteExtras(strErr)) return false;
  if (!CreateDirectories(strErr)) return false;
  if (!CopyFiles(strErr)) return false;
  if (m_bMirror && !ApplyTimesAndAttributes(strErr)) return false;
  if (!m_vFailedFiles.empty()) {
    strErr = m_vFailedFiles.front();
    return false;
  }
  return true;
}

bool TCompare::CheckFreeSpace(std::string& strErr) {
  // The destination's file system stands in for the drive of the destination root.
  struct statvfs vfs {};
  uint64_t nFree = 0;
  if (::statvfs(m_strDstRoot.c_str(), &vfs) == 0) {
    nFree = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  if (nFree >= m_nRequiredFree) return true;
  strErr = "Path:[" + m_strDstRoot + ":] in disk, space is too low:[" + SizeText(nFree) + "]";
  return false;
}

bool TCompare::ListTree(const std::string& strRoot, std::vector<TCompItem>& vFiles, std::vector<TCompItem>& vDirs,
                        std::string& strErr) {
  vFiles.clear();
  vDirs.clear();
  // Source links to files are copied as the files they name; in the destination nothing is
  // followed, so a link there is replaced or deleted, never written or emptied through.
  const bool bSource = &vFiles == &m_vSrcFiles;
  (bSource ? m_vSkipped : m_vStaleTemps).clear();
  return ListFolder(WithSlash(strRoot), std::string(), bSource, 0, vFiles, vDirs, strErr);
}

bool TCompare::ListFolder(const std::string& strRoot, const std::string& strRel, bool bFollowFileLinks, int nDepth,
                          std::vector<TCompItem>& vFiles, std::vector<TCompItem>& vDirs, std::string& strErr) {
  const std::string strDir = strRoot + strRel;
  // A folder that cannot be read fails the run: listing it as empty would make a mirror
  // delete everything under its counterpart in the destination.
  if (nDepth > kMaxDepth) {
    strErr = Format("List directory[%s]fail,Code:[%d]", strDir.c_str(), ELOOP);
    return false;
  }
  std::vector<std::string> vSubDirs;
  const int nErr = ForEachEntry(strDir, [&](int fd, const char* leaf) {
    struct statx sx {};
    if (::statx(fd, leaf, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      return errno == ENOENT ? 0 : errno;  // ENOENT: removed while we listed
    }
    std::string strName = strRel.empty() ? std::string(leaf) : strRel + "/" + leaf;
    pid_t nTempPid = 0;
    if (S_ISREG(sx.stx_mode) && FileCopier::ParseTemporaryName(leaf, &nTempPid)) {
      // A copy's temporary file is no part of either tree. One whose copy was killed is
      // removed once the trees are compared; one of a run still writing it stays.
      if (!bFollowFileLinks && FileCopier::IsStaleTemporary(leaf)) m_vStaleTemps.push_back(std::move(strName));
      return 0;
    }
    if (S_ISDIR(sx.stx_mode)) {
      vDirs.push_back(MakeItem(strName, sx));
      vSubDirs.push_back(std::move(strName));
    } else if (S_ISREG(sx.stx_mode)) {
      vFiles.push_back(MakeItem(std::move(strName), sx));
    } else if (!bFollowFileLinks) {
      TCompItem item = MakeItem(std::move(strName), sx);
      item.m_nAttributes |= kCompNotRegular;
      vFiles.push_back(std::move(item));
    } else if (S_ISLNK(sx.stx_mode) && ::statx(fd, leaf, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 &&
               S_ISREG(sx.stx_mode)) {
      vFiles.push_back(MakeItem(std::move(strName), sx));
    } else {
      // Pipes, sockets, device nodes and links to anything but a file are not game
      // content; they are never opened, only named to the operator.
      TEE_CONSOLE_ERR("mirror: skipped [%s]: not a regular file or folder\n", strName.c_str());
      m_vSkipped.push_back(std::move(strName));
    }
    return 0;
  });
  if (nErr != 0) {
    strErr = Format("List directory[%s]fail,Code:[%d]", strDir.c_str(), nErr);
    return false;
  }
  for (const std::string& strSub : vSubDirs) {
    if (!ListFolder(strRoot, strSub, bFollowFileLinks, nDepth + 1, vFiles, vDirs, strErr)) return false;
  }
  return true;
}

bool TCompare::ShouldCopy(const TCompItem& src, const TCompItem& dst) const {
  switch (m_nMode) {
    case kModeMissingOnly:
      return false;
    case kModeSourceNewer:
      return LaterTime(src.m_tLastWrite, dst.m_tLastWrite);
    case kModeAlways:
      return true;
    default:
      // Modes 1 and 4 copy when the last-write times differ. A different size or a
      // destination that is not a plain file also counts: such a file cannot be a copy,
      // whatever its time says (a crash right after an earlier run can leave one behind).
      return !SameTime(src.m_tLastWrite, dst.m_tLastWrite) || src.m_nSize != dst.m_nSize ||
             (dst.m_nAttributes & kCompNotRegular) != 0;
  }
}

std::string TCompare::ResolveDir(const std::string& strSrcDir) const {
  auto it = m_mapDstDirs.find(UpperName(strSrcDir));
  return it != m_mapDstDirs.end() ? it->second : DestinationName(strSrcDir);
}

std::string TCompare::DestinationName(const std::string& strSrcName) const {
  if (m_bMirror) return strSrcName;
  const size_t slash = strSrcName.rfind('/');
  if (slash == std::string::npos) return strSrcName;
  return ResolveDir(strSrcName.substr(0, slash)) + strSrcName.substr(slash);
}

void TCompare::CompareTrees() {
  m_vExtraFiles.clear();
  m_vExtraDirs.clear();
  m_vCopyFiles.clear();
  m_vCopyTargets.clear();
  m_vCreateDirs.clear();
  m_vRetouchFiles.clear();
  m_mapDstDirs.clear();
  m_vFailedFiles.clear();
  m_nTotalBytes = 0;

  const bool bExact = m_bMirror != 0;
  auto key = [bExact](const TCompItem& item) -> const std::string& {
    return bExact ? item.m_strName : item.m_strUpperName;
  };
  auto byKey = [&key](const TCompItem& a, const TCompItem& b) { return key(a) < key(b); };
  std::sort(m_vSrcFiles.begin(), m_vSrcFiles.end(), byKey);
  std::sort(m_vDstFiles.begin(), m_vDstFiles.end(), byKey);
  std::sort(m_vSrcDirs.begin(), m_vSrcDirs.end(), byKey);
  std::sort(m_vDstDirs.begin(), m_vDstDirs.end(), byKey);
  if (!bExact) {
    for (const TCompItem& dir : m_vDstDirs) m_mapDstDirs.emplace(dir.m_strUpperName, dir.m_strName);
  }

  // Walk two sorted lists side by side: an entry whose key sorts first has no partner in
  // the other list.
  auto align = [&key](const std::vector<TCompItem>& vSrc, const std::vector<TCompItem>& vDst, auto&& onSrcOnly,
                      auto&& onDstOnly, auto&& onBoth) {
    size_t i = 0, j = 0;
    while (i < vSrc.size() || j < vDst.size()) {
      if (j == vDst.size() || (i < vSrc.size() && key(vSrc[i]) < key(vDst[j]))) {
        onSrcOnly(vSrc[i++]);
      } else if (i == vSrc.size() || key(vDst[j]) < key(vSrc[i])) {
        onDstOnly(vDst[j++]);
      } else {
        onBoth(vSrc[i++], vDst[j++]);
      }
    }
  };

  auto copy = [this](const TCompItem& src, std::string strTarget) {
    m_vCopyFiles.push_back(src);
    m_vCopyTargets.push_back(std::move(strTarget));
    m_nTotalBytes += src.m_nSize;
  };
  align(
      m_vSrcFiles, m_vDstFiles, [&](const TCompItem& src) { copy(src, DestinationName(src.m_strName)); },
      [this](const TCompItem& dst) { m_vExtraFiles.push_back(dst); },
      [&](const TCompItem& src, const TCompItem& dst) {
        if (ShouldCopy(src, dst)) {
          copy(src, dst.m_strName);
        } else if (bExact && (src.m_nAttributes != dst.m_nAttributes || !SameTime(src.m_tLastWrite, dst.m_tLastWrite))) {
          m_vRetouchFiles.push_back(src);
        }
      });
  align(
      m_vSrcDirs, m_vDstDirs, [this](const TCompItem& src) { m_vCreateDirs.push_back(src); },
      [this](const TCompItem& dst) { m_vExtraDirs.push_back(dst); }, [](const TCompItem&, const TCompItem&) {});
}

bool TCompare::DeletePath(const std::string& strDir, int nDepth, std::string& strErr) {
  if (nDepth > kMaxDepth) {
    strErr = Format("FindNextFile[%s]fail,Code:[%d]", strDir.c_str(), ELOOP);
    return false;
  }
  ClearDirAttributes(strDir);
  std::vector<std::string> vFiles, vDirs;
  const int nErr = ForEachEntry(strDir, [&](int fd, const char* leaf) {
    struct stat st {};
    if (::fstatat(fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      (S_ISDIR(st.st_mode) ? vDirs : vFiles).push_back(strDir + "/" + leaf);
    }
    return 0;
  });
  if (nErr != 0) {
    strErr = Format("FindNextFile[%s]fail,Code:[%d]", strDir.c_str(), nErr);
    return false;
  }
  for (const std::string& strFile : vFiles) {
    if (::unlink(strFile.c_str()) != 0 && errno != ENOENT) {
      strErr = Format("DeleteFile[%s]fail,Code:[%d]", strFile.c_str(), errno);
      return false;
    }
  }
  for (const std::string& strSub : vDirs) {
    if (!DeletePath(strSub, nDepth + 1, strErr)) return false;
    if (::rmdir(strSub.c_str()) != 0 && errno != ENOENT) {
      strErr = Format("RemoveDirectory[%s]fail,Code:[%d]", strSub.c_str(), errno);
      return false;
    }
  }
  return true;
}

void TCompare::RemoveStaleTemporaries() {
  for (const std::string& strName : m_vStaleTemps) {
    const std::string strPath = m_strDstRoot + strName;
    const int rc = WithWritableParent(strPath, [&] { return ::unlink(strPath.c_str()); });
    // Not fatal: the file only takes room, and the next run tries again.
    if (rc != 0 && rc != ENOENT) TEE_CONSOLE_ERR("mirror: can not remove [%s]: %d\n", strPath.c_str(), rc);
  }
}

bool TCompare::DeleteExtras(std::string& strErr) {
  for (const TCompItem& item : m_vExtraFiles) {
    const std::string strPath = m_strDstRoot + item.m_strName;
    // The file's own permission bits do not matter for unlink on Linux; its folder's do.
    int rc = WithWritableParent(strPath, [&] { return ::unlink(strPath.c_str()); });
    if (rc != 0 && rc != ENOENT) {
      strErr = Format("Can not delete file:[%s],errorcode:[%d]", strPath.c_str(), rc);
      return false;
    }
  }
  // Sorted by name, so a folder comes before the folders inside it; those are gone by the
  // time their turn comes.
  std::vector<TCompItem> vDirs = m_vExtraDirs;
  std::sort(vDirs.begin(), vDirs.end(),
            [](const TCompItem& a, const TCompItem& b) { return a.m_strName < b.m_strName; });
  for (const TCompItem& item : vDirs) {
    const std::string strPath = m_strDstRoot + item.m_strName;
    struct stat st {};
    if (::lstat(strPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!DeletePath(strPath, 0, strErr)) return false;
    int rc = WithWritableParent(strPath, [&] { return ::rmdir(strPath.c_str()); });
    if (rc != 0 && rc != ENOENT) {
      strErr = Format("Can not delete dir:[%s],errorcode:[%d]", strPath.c_str(), rc);
      return false;
    }
  }
  return true;
}

bool TCompare::CreateDirectories(std::string& strErr) {
  std::vector<std::string> vPaths;
  vPaths.reserve(m_vCreateDirs.size());
  for (const TCompItem& item : m_vCreateDirs) vPaths.push_back(m_strDstRoot + DestinationName(item.m_strName));
  // Parents before children.
  std::sort(vPaths.begin(), vPaths.end());
  for (const std::string& strPath : vPaths) {
    struct stat st {};
    if (::lstat(strPath.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // A link or file stands where the folder belongs (the mirror has deleted such extras
      // by now). Copying into it would put the folder's files wherever a link points,
      // outside the destination; the modes that delete nothing refuse instead.
      strErr = "Can not create directory:" + strPath;
      return false;
    }
    int rc = WithWritableParent(strPath, [&] { return ::mkdir(strPath.c_str(), 0777); });
    if (rc == ENOENT) rc = MakeDirectories(strPath);
    if (rc != 0 && rc != EEXIST) {
      strErr = "Can not create directory:" + strPath;
      return false;
    }
  }
  return true;
}

bool TCompare::OnProgress(uint64_t nDone, uint64_t nSize, bool bStart) {
  uint32_t nNow = tee_get_tick_count();
  if (bStart) {
    m_nCopyStartTick = nNow;
    m_nLastProgressTick = nNow;
    return true;
  }
  // Within the first millisecond the figure is taken over one millisecond, so even a copy
  // faster than the clock's resolution is held to the limit.
  auto speedNow = [&] {
    const uint32_t nElapsed = std::max<uint32_t>(nNow - m_nCopyStartTick, 1);
    return static_cast<double>(nDone) * 1000.0 / nElapsed;
  };
  double dSpeed = speedNow();
  if (m_nSpeedLimit != 0 && dSpeed > m_nSpeedLimit) {
    // The pauses end once the bytes done fit the limit; the bound adds a second to the time
    // those bytes may take, in case the clock stands still.
    const uint64_t nDueMs = nDone * 1000 / m_nSpeedLimit;
    const uint64_t nMaxSteps = nDueMs / kThrottleStepMs + 1000 / kThrottleStepMs;
    for (uint64_t n = 0; n < nMaxSteps && dSpeed > m_nSpeedLimit; ++n) {
      m_pSleep(kThrottleStepMs);
      nNow = tee_get_tick_count();
      dSpeed = speedNow();
    }
  }
  if (m_pProgress) {
    uint8_t nCancel = m_nCancel != 0 ? 1 : 0;
    const uint64_t nTotal = m_nTotalBytes;
    const uint64_t nCopied = m_nCopiedBytes;
    m_pProgress(m_pContext, static_cast<uint32_t>(nTotal), static_cast<uint32_t>(nTotal >> 32),
                static_cast<uint32_t>(nCopied), static_cast<uint32_t>(nCopied >> 32), static_cast<uint32_t>(nSize),
                static_cast<uint32_t>(nSize >> 32), static_cast<uint32_t>(nDone), static_cast<uint32_t>(nDone >> 32),
                m_strCurrentFile.c_str(), dSpeed, &nCancel);
    m_nCancel = nCancel;
  }
  m_nLastProgressTick = nNow;
  return m_nCancel == 0;
}

bool TCompare::CopyFiles(std::string& strErr) {
  const FileCopier::Progress progress = [this](uint64_t nDone, uint64_t nSize, bool bStart) {
    return OnProgress(nDone, nSize, bStart);
  };
  for (size_t i = 0; i < m_vCopyFiles.size(); ++i) {
    const TCompItem& item = m_vCopyFiles[i];
    const std::string strSrc = m_strSrcRoot + item.m_strName;
    const std::string strDst = m_strDstRoot + m_vCopyTargets[i];
    m_strCurrentFile = item.m_strName;
    if (m_nCancel != 0) {
      strErr = Format("Copy file:[%s] fail, ErrorCode:[%d]", strDst.c_str(), ECANCELED);
      return false;
    }
    // The folder is opened step by step without following links (see tree_path.h), and
    // the copy works inside that descriptor, whatever happens to the path meanwhile.
    const std::string& strTarget = m_vCopyTargets[i];
    const size_t nSlash = strTarget.rfind('/');
    const std::string strParentRel = nSlash == std::string::npos ? std::string() : strTarget.substr(0, nSlash);
    const std::string strLeaf = nSlash == std::string::npos ? strTarget : strTarget.substr(nSlash + 1);
    const int nDirFd = OpenBelowRoot(m_strDstRoot, strParentRel, true, true);
    if (nDirFd < 0) {
      strErr = "Can not create directory:" + ParentOf(strDst);
      return false;
    }
    // Replacing by rename needs no write permission on the old file, so its attributes
    // are left alone; a cancelled copy leaves it exactly as it was.
    uint64_t nBytes = 0;
    int rc = 0;
    for (int nTry = 0; nTry < kCopyTries; ++nTry) {
      rc = WithWritableParent(strDst, [&] {
        errno = m_copier.CopyAt(strSrc, nDirFd, strLeaf, progress, &nBytes);
        return errno == 0 ? 0 : -1;
      });
      if (rc != FileCopier::kSourceChanged) break;
    }
    ::close(nDirFd);
    if (rc == FileCopier::kSourceChanged) {
      // Someone keeps writing this source file (an updater at work). Its old copy stays,
      // the other files go on, and the run ends as failed so nobody takes the tree as
      // current; the next run copies the file again.
      TEE_CONSOLE_ERR("mirror: [%s] changed while it was copied, left as it was\n", strSrc.c_str());
      m_vFailedFiles.push_back(Format("Copy file:[%s] fail, ErrorCode:[%d]", strDst.c_str(), rc));
      continue;
    }
    if (rc != 0) {
      strErr = Format("Copy file:[%s] fail, ErrorCode:[%d]", strDst.c_str(), rc);
      return false;
    }
    ++m_nCopiedFiles;
    m_nCopiedBytes += nBytes;
  }
  return true;
}

bool TCompare::ApplyTimesAndAttributes(std::string& strErr) {
  // Each entry is opened without following a link in any step and changed through its
  // descriptor: a link put in its place (or in place of a folder above it) since the
  // listing fails the run instead of handing the source's bits to whatever it names.
  auto apply = [&](const TCompItem& item, bool bDir) {
    const std::string strPath = m_strDstRoot + item.m_strName;
    const timespec times[2] = {item.m_tLastAccess, item.m_tLastWrite};
    const int fd = OpenBelowRoot(m_strDstRoot, item.m_strName, bDir, false);
    const std::string strFd = fd >= 0 ? DescriptorPath(fd) : std::string();
    const bool bOk = fd >= 0 && ::utimensat(AT_FDCWD, strFd.c_str(), times, 0) == 0 &&
                     ::chmod(strFd.c_str(), item.m_nAttributes & kCompAttributeMask) == 0;
    const int nErr = errno;
    if (fd >= 0) ::close(fd);
    if (!bOk) {
      strErr = Format("Can not set times and attributes:[%s],errorcode:[%d]", strPath.c_str(), nErr);
      return false;
    }
    return true;
  };
  for (const TCompItem& item : m_vRetouchFiles) {
    if (!apply(item, false)) return false;
  }
  // Inner folders first: a folder made read-only or closed to search must not stop the
  // folders inside it from getting their own times and bits.
  for (auto it = m_vSrcDirs.rbegin(); it != m_vSrcDirs.rend(); ++it) {
    if (!apply(*it, true)) return false;
  }
  return true;
}
