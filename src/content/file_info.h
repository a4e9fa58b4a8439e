#pragma once
// CFileInfo: one file or directory of a directory listing (length, last-write time, the
// surplus mark, the seed entry it was matched to) that doubles as an open-file wrapper for
// whole-block reads and writes. Used by one thread (the sanity check that owns the
// listing); destroying it closes its file.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tee_file.h"

class CBtFileInfo;
class RingBuffer;

class CFileInfo {
 public:
  static constexpr uint32_t kMarkSurplus = 1;

  CFileInfo() = default;
  CFileInfo(uint64_t len, uint64_t last_write_time) : m_nFileLen(len), m_nLastWriteTime(last_write_time) {}
  ~CFileInfo() { CloseFile(); }
  CFileInfo(CFileInfo&& o) noexcept;
  CFileInfo& operator=(CFileInfo&& o) noexcept;
  CFileInfo(const CFileInfo&) = delete;
  CFileInfo& operator=(const CFileInfo&) = delete;

  // Opens root + name (a seed or listing name) for reading and writing, creating a missing
  // file, never truncating. Only a regular file is opened, and never through a link.
  int OpenFile(const std::string& root, const std::string& name);
  int CloseFile();
  bool IsOpen() const { return m_hFile != TEE_INVALID_FILE; }
  TeeFile Handle() const { return m_hFile; }

  // Reads exactly `len` bytes at `offset` and appends them to `out`; nothing is appended
  // on a short read. 0 or -1.
  int ReadFullBlk(uint64_t offset, uint32_t len, std::vector<uint8_t>* out);
  int ReadFullBlk(uint64_t offset, uint32_t len, RingBuffer& buffer);
  int WriteFullBlk(uint64_t offset, const uint8_t* bytes, uint32_t len);

  bool IsSurplus() const { return (m_nMark & kMarkSurplus) != 0; }

  uint64_t m_nFileLen = 0;
  uint64_t m_nLastWriteTime = 0;
  uint32_t m_nMark = 0;
  const CBtFileInfo* m_pBtFile = nullptr;
  TeeFile m_hFile = TEE_INVALID_FILE;
  // A link, FIFO, socket or device node: never opened, never deleted, never counted as a
  // game file.
  bool m_bSpecial = false;
  // The name as the disk spells it (the listing keys are lower-cased); '\' separated.
  std::string m_strDiskName;
};
