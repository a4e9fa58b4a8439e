#pragma once
// TCompare: makes a destination folder tree match a source tree on this machine by plain
// file copies. One object per P2PSyncPath call; everything runs on the caller's thread and
// the object is destroyed when the call returns.
//
// Execute lists both trees, decides per file by the mode whether to copy it, creates the
// missing folders and copies the chosen files through FileCopier (throttled, cancellable,
// reporting progress to the host). Mode 4 mirrors: it also deletes what the source lacks
// and carries times and permission bits over. The first failure ends the run with an
// English error text; work already done stays. The one exception is a source file that is
// written to during each of its copies: it is left as it was, the other files are copied,
// and the run still fails with that file's error text.
//
// Linux mapping: paths are UTF-8 with '/' between levels; roots are kept with a trailing
// '/'. Names are matched case-sensitively in mirror mode and by ASCII upper name in the
// other modes; a source file that matches a destination file of different case is written
// over that file (and new files go into the destination's spelling of their folder), as a
// case-insensitive file system would do. Only regular files and folders are mirrored:
// source links to files are copied as files, other links and special files are skipped
// (named on the engine console, never opened); destination links are never followed.
//
// Temporary files of copies killed outright (see FileCopier) are removed from every
// destination folder the run lists, in every mode.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lansync/comp_item.h"
#include "lansync/file_copier.h"
#include "tovrek/tovrek.h"

class TCompare {
 public:
  // Mode values after MapMode.
  enum : int32_t { kModeMissingOnly = 0, kModeTimeDiffers = 1, kModeSourceNewer = 2, kModeAlways = 3, kModeMirror = 4 };

  // Replaceable pause used by the speed limiter; tests advance a manual clock instead.
  using SleepFn = void (*)(uint32_t ms);

  // `nMode` is taken as given by the host (see MapMode); `nSpeedLimit` is in bytes per
  // second, 0 for none; the required free space is in bytes, 0 for no check.
  TCompare(std::string strSrc, std::string strDst, int32_t nMode, uint32_t nSpeedLimit,
           uint32_t nFreeSpaceLow, uint32_t nFreeSpaceHigh, void* pContext, FSyncPathProgress pProgress);

  // Runs the whole synchronisation. Returns true on success; otherwise `strErr` holds why.
  // Never throws.
  bool Execute(std::string& strErr);

  // 0 to 3 stay; every other value is the mirror mode.
  static int32_t MapMode(int32_t nMode) { return nMode >= 0 && nMode <= 3 ? nMode : kModeMirror; }
  // "%llu BYTE", "%f KB", "%f MB", "%f GB" or "%f TB".
  static std::string SizeText(uint64_t nBytes);

  void SetSleepFunction(SleepFn fn) { m_pSleep = fn; }
  FileCopier& Copier() { return m_copier; }

  // Results of the last run, for the host's summary and for tests.
  uint64_t TotalBytes() const { return m_nTotalBytes; }
  uint64_t CopiedBytes() const { return m_nCopiedBytes; }
  uint32_t CopiedFiles() const { return m_nCopiedFiles; }
  const std::vector<TCompItem>& FilesToCopy() const { return m_vCopyFiles; }
  const std::vector<TCompItem>& ExtraFiles() const { return m_vExtraFiles; }
  const std::vector<TCompItem>& ExtraDirectories() const { return m_vExtraDirs; }
  // Source entries that are neither regular files (nor links to one) nor folders: skipped.
  const std::vector<std::string>& SkippedEntries() const { return m_vSkipped; }
  // Error texts of the files left uncopied because their source changed during every try.
  const std::vector<std::string>& FailedFiles() const { return m_vFailedFiles; }

  // The steps of Execute, in order.
  bool ListTree(const std::string& strRoot, std::vector<TCompItem>& vFiles, std::vector<TCompItem>& vDirs,
                std::string& strErr);
  void CompareTrees();
  void RemoveStaleTemporaries();
  bool DeleteExtras(std::string& strErr);
  bool CreateDirectories(std::string& strErr);
  bool CopyFiles(std::string& strErr);
  bool ApplyTimesAndAttributes(std::string& strErr);

 private:
  bool Run(std::string& strErr);
  bool CheckFreeSpace(std::string& strErr);
  bool ListFolder(const std::string& strRoot, const std::string& strRel, bool bFollowFileLinks, int nDepth,
                  std::vector<TCompItem>& vFiles, std::vector<TCompItem>& vDirs, std::string& strErr);
  bool ShouldCopy(const TCompItem& src, const TCompItem& dst) const;
  std::string ResolveDir(const std::string& strSrcDir) const;
  // Destination spelling of a source name: the matched destination entry or folder, as a
  // case-insensitive file system would resolve it. Identity in mirror mode.
  std::string DestinationName(const std::string& strSrcName) const;
  bool DeletePath(const std::string& strDir, int nDepth, std::string& strErr);
  // The progress routine of one file copy: speed figure, limiter, host callback.
  bool OnProgress(uint64_t nDone, uint64_t nSize, bool bStart);

  std::vector<TCompItem> m_vSrcFiles, m_vDstFiles, m_vSrcDirs, m_vDstDirs;
  std::vector<TCompItem> m_vExtraFiles, m_vExtraDirs;
  std::vector<TCompItem> m_vCopyFiles;
  std::vector<std::string> m_vCopyTargets;  // destination name of each file to copy
  std::vector<TCompItem> m_vCreateDirs;
  // Upper name -> destination spelling of the folders the destination has.
  std::unordered_map<std::string, std::string> m_mapDstDirs;
  // Mirror mode: source files left in place whose destination needs the source's
  // permission bits again (copied files get times and bits from the copy itself).
  std::vector<TCompItem> m_vRetouchFiles;
  std::vector<std::string> m_vSkipped;      // relative names of skipped source entries
  std::vector<std::string> m_vStaleTemps;   // relative names of killed copies' temporaries
  std::vector<std::string> m_vFailedFiles;  // error texts, in copy order

  std::string m_strSrcRoot, m_strDstRoot;
  uint64_t m_nTotalBytes = 0;
  uint64_t m_nCopiedBytes = 0;
  uint32_t m_nCopiedFiles = 0;
  int32_t m_nMode = kModeMirror;
  uint32_t m_nSpeedLimit = 0;
  uint32_t m_nCopyStartTick = 0;
  uint32_t m_nLastProgressTick = 0;
  std::string m_strCurrentFile;
  uint32_t m_nCancel = 0;
  uint32_t m_bMirror = 0;
  uint64_t m_nRequiredFree = 0;
  void* m_pContext = nullptr;
  FSyncPathProgress m_pProgress = nullptr;

  SleepFn m_pSleep;
  FileCopier m_copier;
};
