/*
 * Implements the block rule for a seed file: blocks are full size, except that a tail shorter than
 * a third of a block is folded into the last block. Also converts FILETIME stamps to local date
 * text.
 */
#include "content/bt_file_info.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "content/content_log.h"

CBtFileInfo::CBtFileInfo(std::string name, uint64_t file_len, uint64_t last_write_time, uint32_t begin_blk,
                         uint32_t block_size)
    : m_nFileLen(file_len),
      m_nLastWriteTime(last_write_time),
      m_nBlkCount(BlockCountFor(file_len, block_size)),
      m_nBeginBlk(begin_blk),
      m_strName(std::move(name)) {}

uint32_t CBtFileInfo::BlockCountFor(uint64_t file_len, uint32_t block_size) {
  if (file_len == 0 || block_size == 0) return 0;
  const uint64_t q = file_len / block_size;
  const uint64_t r = file_len % block_size;
  // With 300-byte blocks a third is 100. 1000 bytes give q 3 and r 100, so 4 blocks. 950 bytes
  // give r 50, so 3 blocks. 50 bytes give q 0 but still 1 block.
  uint64_t count = r >= block_size / 3 ? q + 1 : (q == 0 ? 1 : q);
  // A 32-bit block index cannot address more; such a length cannot come from a real disk.
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

uint64_t CBtFileInfo::LastBlockLen(uint64_t file_len, uint32_t block_size) {
  if (file_len == 0 || block_size == 0) return 0;
  const uint64_t r = file_len % block_size;
  if (file_len < block_size) return file_len;
  if (r == 0) return block_size;
  // For 950 bytes in 300-byte blocks, r is 50, which is below 100, so the last block is 300 + 50 =
  // 350.
  return r < block_size / 3 ? uint64_t{block_size} + r : r;
}

uint32_t CBtFileInfo::GetBlockLen(uint32_t index, uint32_t block_size) const {
  if (index >= m_nBlkCount || block_size == 0) {
    ContentLog(kLogErr, "CBtFileInfo", "GetBlockLen nBlkID:%u err\n", index);
    return 0;
  }
  // Every block but the last is full; the last one follows the same cases as LastBlockLen.
  if (index + 1 < m_nBlkCount) return block_size;
  if (m_nFileLen < block_size) return static_cast<uint32_t>(m_nFileLen);
  const uint64_t r = m_nFileLen % block_size;
  if (r == 0) return block_size;
  if (r < block_size / 3) return static_cast<uint32_t>(block_size + r);
  return static_cast<uint32_t>(r);
}

std::string CBtFileInfo::FormatLastWriteTime() const { return FormatFileTime(m_nLastWriteTime); }

std::string FormatFileTime(uint64_t filetime) {
  // 100 ns units since 1601; 11644473600 s separate 1601 from 1970.
  constexpr int64_t kEpochDiff = 11644473600LL;
  // filetime / 10^7 is whole seconds since 1601, and subtracting kEpochDiff gives Unix seconds.
  // The millisecond part comes from filetime / 10^4 taken modulo 1000.
  const int64_t secs = static_cast<int64_t>(filetime / 10000000u) - kEpochDiff;
  const unsigned ms = static_cast<unsigned>((filetime / 10000u) % 1000u);
  time_t t = static_cast<time_t>(secs);
  struct tm tmv {};
  char text[64];
  if (localtime_r(&t, &tmv) == nullptr) return "00/00/0 00:00:00.0";
  std::snprintf(text, sizeof text, "%02u/%02u/%u %02u:%02u:%02u.%u", static_cast<unsigned>(tmv.tm_mon + 1),
                static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_year + 1900),
                static_cast<unsigned>(tmv.tm_hour), static_cast<unsigned>(tmv.tm_min),
                static_cast<unsigned>(tmv.tm_sec), ms);
  return text;
}
