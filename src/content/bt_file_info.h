#pragma once
// CBtFileInfo: one regular file of a seed (name, length, last-write time, first block and
// block count) and the block rule that cuts a file into blocks. Owned by its CSeedInfo;
// immutable after the seed is built, so any thread may read it while the seed is alive.

#include <cstdint>
#include <string>

class CBtFileInfo {
 public:
  CBtFileInfo() = default;
  CBtFileInfo(std::string name, uint64_t file_len, uint64_t last_write_time, uint32_t begin_blk,
              uint32_t block_size);

  // Number of blocks of a file of `file_len` bytes: a tail shorter than a third of a block
  // is merged into the last full block, so no tiny blocks travel on their own.
  static uint32_t BlockCountFor(uint64_t file_len, uint32_t block_size);

  // Length of the last block by the block rule in 64 bits (0 for an empty file). A merged
  // tail makes it longer than a block, and with blocks above 3 GiB longer than the 32-bit
  // block lengths can say: such a file cannot be cut into blocks.
  static uint64_t LastBlockLen(uint64_t file_len, uint32_t block_size);
  // Length of the block with in-file index `index`; 0 (logged) beyond the file's blocks.
  uint32_t GetBlockLen(uint32_t index, uint32_t block_size) const;
  // Byte offset of in-file block `index` in the file.
  static uint64_t BlockOffset(uint32_t index, uint32_t block_size) {
    return static_cast<uint64_t>(index) * block_size;
  }

  uint64_t GetFileLen() const { return m_nFileLen; }
  uint64_t GetLastWriteTime() const { return m_nLastWriteTime; }
  uint32_t GetBlkCount() const { return m_nBlkCount; }
  uint32_t GetBeginBlk() const { return m_nBeginBlk; }
  const std::string& GetName() const { return m_strName; }
  int8_t GetFlag() const { return m_nFlag; }
  bool IsFile() const { return m_nFlag < 0; }

  // Last-write time as local "%02u/%02u/%u %02u:%02u:%02u.%u".
  std::string FormatLastWriteTime() const;

  uint64_t m_nFileLen = 0;
  uint64_t m_nLastWriteTime = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  uint32_t m_nBlkCount = 0;
  uint32_t m_nBeginBlk = 0;
  std::string m_strName;  // relative, backslash separated, leading backslash
  int8_t m_nFlag = static_cast<int8_t>(-128);
};

// Local time text of a FILETIME value (shared by the seed dump and the file entries).
std::string FormatFileTime(uint64_t filetime);
