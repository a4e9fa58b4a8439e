#pragma once
// TCompItem: one file or directory of a tree that the directory mirror compares. A plain
// value; TCompare owns the lists of them and fills them on the caller's thread.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

// Attributes are the permission bits of the entry (mode & 0777); a "read-only" entry is one
// without write bits, and "clearing" attributes gives the owner write (and, for a folder,
// search) permission back so the entry can be replaced or emptied. Set-id and sticky bits
// are never carried over: a mirror run as root must not mint set-id programs from a source
// tree someone else controls.
inline constexpr uint32_t kCompAttributeMask = 0777;
// Marks a destination entry listed as a file that is not a regular file (a link, a pipe):
// it is never taken as an up-to-date copy of a source file.
inline constexpr uint32_t kCompNotRegular = 0x80000000u;

struct TCompItem {
  std::string m_strName;       // relative to the tree's root, '/' between levels, no leading '/'
  std::string m_strUpperName;  // m_strName with ASCII letters upper-cased (see UpperName)
  uint64_t m_nSize = 0;
  // Nanosecond file times. Linux has no creation time that can be set; it is read where
  // the file system reports one (statx birth time) and is zero otherwise.
  timespec m_tLastWrite{};
  timespec m_tLastAccess{};
  timespec m_tCreation{};
  uint32_t m_nAttributes = 0;
};

// Upper-cases ASCII letters only. Names are UTF-8 byte strings on Linux; bytes of
// multi-byte sequences are left alone so the result is still valid UTF-8 and the
// case-insensitive matching rules stay byte-exact and locale-independent.
std::string UpperName(const std::string& name);

inline bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
inline bool LaterTime(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}
