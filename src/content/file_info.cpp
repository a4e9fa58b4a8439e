/*
 * Implements CFileInfo's move operations and its use of one file handle. OpenFile sets m_hFile,
 * the block reads and writes go through it at absolute offsets, and CloseFile (also run by the
 * destructor) releases it. A move hands the handle over and leaves the source holding
 * TEE_INVALID_FILE, so the handle is closed by only one of the two objects.
 */
#include "content/file_info.h"

#include <cerrno>
#include <utility>

#include "buffer/ring_buffer.h"
#include "content/seed_name.h"
#include "runtime/tee_safe_path.h"
#include "runtime/system_log.h"

CFileInfo::CFileInfo(CFileInfo&& o) noexcept
    : m_nFileLen(o.m_nFileLen),
      m_nLastWriteTime(o.m_nLastWriteTime),
      m_nMark(o.m_nMark),
      m_pBtFile(o.m_pBtFile),
      m_hFile(std::exchange(o.m_hFile, TEE_INVALID_FILE)),
      m_bSpecial(o.m_bSpecial),
      m_strDiskName(std::move(o.m_strDiskName)) {}

CFileInfo& CFileInfo::operator=(CFileInfo&& o) noexcept {
  // Without this guard a self-move would run CloseFile on the very handle it is about to keep,
  // leaving the object closed.
  if (this != &o) {
    // Any handle this object already held is closed before it takes the other's; otherwise that
    // handle would leak.
    CloseFile();
    m_nFileLen = o.m_nFileLen;
    m_nLastWriteTime = o.m_nLastWriteTime;
    m_nMark = o.m_nMark;
    m_pBtFile = o.m_pBtFile;
    m_hFile = std::exchange(o.m_hFile, TEE_INVALID_FILE);
    m_bSpecial = o.m_bSpecial;
    m_strDiskName = std::move(o.m_strDiskName);
  }
  return *this;
}

int CFileInfo::OpenFile(const std::string& root, const std::string& name) {
  // Closing first means a reopen never leaks the earlier handle, and a failed open leaves the
  // object closed.
  CloseFile();
  // The seed name becomes a root-relative path; the full path is built only for the log message.
  m_hFile = tee_safe_open(root.c_str(), SeedNameToRel(name).c_str(), TEE_FILE_READ_WRITE | TEE_FILE_CREATE);
  if (m_hFile == TEE_INVALID_FILE) {
    TEE_LOG_AT(LOG_ERR, "FILE_DIR", "tee_file_open_ex :%s Error %u\n", SeedNameToPath(root, name).c_str(),
               static_cast<unsigned>(errno));
    return -1;
  }
  return 0;
}

int CFileInfo::CloseFile() {
  if (m_hFile != TEE_INVALID_FILE) tee_file_close(m_hFile);
  m_hFile = TEE_INVALID_FILE;
  return 0;
}

int CFileInfo::ReadFullBlk(uint64_t offset, uint32_t len, std::vector<uint8_t>* out) {
  if (m_hFile == TEE_INVALID_FILE) {
    TEE_LOG_AT(LOG_ERR, "FILE_DIR", "READ File Not Opened Error\n");
    return -1;
  }
  // out is grown by len and the read goes straight into the new tail; on a short read it is cut
  // back to old. For example, 10 bytes in out and len 4 gives a read into [10,14), and on failure
  // out returns to 10 bytes.
  const size_t old = out->size();
  out->resize(old + len);
  const int64_t got = tee_read_file_offset(m_hFile, offset, out->data() + old, len);
  if (got != static_cast<int64_t>(len)) {
    out->resize(old);
    TEE_LOG_AT(LOG_ERR, "FILE_DIR", "tee_read_file_offset Error Want:%u But:%d. errno:%d\n", len,
               static_cast<int>(got), errno);
    return -1;
  }
  return 0;
}

int CFileInfo::ReadFullBlk(uint64_t offset, uint32_t len, RingBuffer& buffer) {
  // Reading into a temporary vector first means a short read adds nothing to the ring buffer.
  std::vector<uint8_t> bytes;
  if (ReadFullBlk(offset, len, &bytes) != 0) return -1;
  if (buffer.Add(bytes.data(), len) != 0) {
    TEE_LOG_AT(LOG_ERR, "FILE_DIR", "buffer.Expand :%d Error\n", static_cast<int>(len));
    return -1;
  }
  return 0;
}

int CFileInfo::WriteFullBlk(uint64_t offset, const uint8_t* bytes, uint32_t len) {
  if (m_hFile == TEE_INVALID_FILE) {
    TEE_LOG_AT(LOG_ERR, "FILE_DIR", "WRITE File Not Opened Error\n");
    return -1;
  }
  const int64_t put = tee_write_file_offset(m_hFile, offset, bytes, len);
  // Only a write of exactly len bytes counts as success; a partial write still returns -1.
  if (put != static_cast<int64_t>(len)) {
    TEE_LOG_AT(LOG_ERR, "FILE_DIR", "tee_write_file_offset Error Want:%u But:%d. errno:%d\n", len,
               static_cast<int>(put), errno);
    return -1;
  }
  return 0;
}
