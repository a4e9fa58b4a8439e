/*
 * Stores one bit per block, most significant bit first in each byte. The buffer is either owned,
 * allocated and filled by ParseBuffer, or borrowed from the caller. SetBit, ClearBit and IsSet
 * check the index against the block count. FindFirst is the shared scan behind GetFirstFull,
 * GetFirstEmpty, GetEmptyList and IsFull, and it skips whole bytes that cannot hold a hit.
 */
#include "content/game_bit_map.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "content/content_log.h"
#include "runtime/console_sink.h"

namespace {
// Gives the bit of block n within its byte: n = 10 gives 10 & 7 = 2, so 0x80 >> 2 = 0x20 in byte
// 1.
constexpr uint8_t Mask(uint32_t n) { return static_cast<uint8_t>(0x80u >> (n & 7u)); }
}  // namespace

CGameBitMap::CGameBitMap(uint32_t count, uint8_t* bytes, uint32_t byte_len, bool copy) {
  if (copy) {
    ParseBuffer(count, bytes, byte_len, false);
  } else {
    // Wrapped bytes are neither copied nor freed here, so they must outlive this map. A failed
    // copy instead leaves m_pBuffer null, and every later call then fails.
    m_nBlockCount = count;
    m_pBuffer = bytes;
    m_nSpace = byte_len;
    m_bOwner = false;
  }
}

int CGameBitMap::ParseBuffer(uint32_t count, const uint8_t* bytes, uint32_t byte_len, bool fill) {
  // The byte count is rounded up in 64 bits, so the +7 cannot overflow near UINT32_MAX; count 10
  // gives 2 bytes. A byte_len of 0 accepts this computed size, and a count of 0 is refused.
  const uint32_t n = static_cast<uint32_t>((static_cast<uint64_t>(count) + 7) / 8);
  if (n == 0 || (byte_len != 0 && byte_len != n)) {
    ContentLog(kLogErr, "CGameBitMap", "ParseBuffer nBlkCount:%u,nSpace:%u \n", count, n);
    return -1;
  }
  std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[n]);
  if (!mem) {
    ContentLog(kLogErr, "CGameBitMap", "ParseBuffer memory err!\n");
    return -1;
  }
  // fill presets every bit, spare bits of the last byte included; given bytes then overwrite all n
  // of them.
  std::memset(mem.get(), fill ? 0xFF : 0x00, n);
  if (bytes != nullptr) std::memcpy(mem.get(), bytes, n);
  // Any earlier owned buffer is replaced only once allocation has succeeded, so a failure leaves
  // the old map as it was.
  m_owned = std::move(mem);
  m_pBuffer = m_owned.get();
  m_nBlockCount = count;
  m_nSpace = n;
  m_bOwner = true;
  return 0;
}

int CGameBitMap::SetBit(uint32_t n) {
  if (m_pBuffer == nullptr || n >= m_nBlockCount) {
    ContentLog(kLogErr, "CGameBitMap", "SetBit nId:%u,m_nBlockCount:%u \n", n, m_nBlockCount);
    return -1;
  }
  m_pBuffer[n / 8] |= Mask(n);
  return 0;
}

int CGameBitMap::ClearBit(uint32_t n) {
  if (m_pBuffer == nullptr || n >= m_nBlockCount) {
    ContentLog(kLogErr, "CGameBitMap", "ClearBit nId:%u,m_nBlockCount:%u \n", n, m_nBlockCount);
    return -1;
  }
  m_pBuffer[n / 8] &= static_cast<uint8_t>(~Mask(n));
  return 0;
}

int CGameBitMap::ClearAll() {
  if (m_pBuffer == nullptr) {
    ContentLog(kLogErr, "CGameBitMap", "ClearAll,m_nBlockCount:%u \n", m_nBlockCount);
    return -1;
  }
  std::memset(m_pBuffer, 0, m_nSpace);
  return 0;
}

bool CGameBitMap::IsSet(uint32_t n) const {
  return m_pBuffer != nullptr && n < m_nBlockCount && (m_pBuffer[n / 8] & Mask(n)) != 0;
}

int64_t CGameBitMap::FindFirst(uint32_t begin, bool want_set) const {
  // A byte equal to skip cannot hold a hit: it is all clear when looking for a set bit, and all
  // set when looking for a clear one.
  const uint8_t skip = want_set ? 0x00 : 0xFF;
  uint32_t n = begin;
  // Bits of the first byte from `begin` on, then whole bytes that cannot hold a hit, then
  // the remaining bits one by one; a hit at or past the count does not count.
  while (n < m_nBlockCount && (n & 7u) != 0) {
    if (IsSet(n) == want_set) return n;
    ++n;
  }
  while (n + 8 <= m_nBlockCount && m_pBuffer[n / 8] == skip) n += 8;
  for (; n < m_nBlockCount; ++n) {
    if (IsSet(n) == want_set) return n;
  }
  return m_nBlockCount;
}

int64_t CGameBitMap::GetFirstFull(uint32_t begin) const {
  if (m_pBuffer == nullptr || begin >= m_nBlockCount) {
    ContentLog(kLogErr, "CGameBitMap", "GetFirstFull nBegin:%u,m_nBlockCount:%u \n", begin, m_nBlockCount);
    return -1;
  }
  return FindFirst(begin, true);
}

int64_t CGameBitMap::GetFirstEmpty(uint32_t begin) const {
  if (m_pBuffer == nullptr || begin >= m_nBlockCount) {
    ContentLog(kLogErr, "CGameBitMap", "GetFirstEmpty nBegin:%u,m_nBlockCount:%u \n", begin, m_nBlockCount);
    return -1;
  }
  return FindFirst(begin, false);
}

int CGameBitMap::GetEmptyList(std::vector<uint32_t>* out) const {
  if (m_pBuffer == nullptr || out == nullptr) {
    ContentLog(kLogErr, "CGameBitMap", "GetEmptyList nBegin:%u,m_nBlockCount:%u \n", 0u, m_nBlockCount);
    return -1;
  }
  uint32_t n = 0;
  // The result comes as pairs of start and end. With 8 blocks where only bits 2 to 4 are clear,
  // the output is 2, 5. A run reaching the end closes at the count, because FindFirst returns the
  // count when no set bit follows, and that also ends the loop.
  while (n < m_nBlockCount) {
    const int64_t empty = FindFirst(n, false);
    if (empty >= m_nBlockCount) break;
    const int64_t full = FindFirst(static_cast<uint32_t>(empty), true);
    out->push_back(static_cast<uint32_t>(empty));
    out->push_back(static_cast<uint32_t>(full));
    n = static_cast<uint32_t>(full);
  }
  return 0;
}

bool CGameBitMap::IsFull() const {
  // A zero count counts as full; otherwise full means there is no clear bit below the count.
  return m_pBuffer != nullptr && (m_nBlockCount == 0 || FindFirst(0, false) >= m_nBlockCount);
}

void CGameBitMap::AppendBits(std::string* text) const {
  // One character per block is appended after the existing text, '1' for a set bit and '0' for a
  // clear one.
  text->reserve(text->size() + m_nBlockCount);
  for (uint32_t n = 0; n < m_nBlockCount; ++n) text->push_back(IsSet(n) ? '1' : '0');
}

void CGameBitMap::PrintBits() const {
  std::string bits;
  AppendBits(&bits);
  TEE_CONSOLE("BlkCount:%u\n%s\n", m_nBlockCount, bits.c_str());
}
