/*
 * Wraps TeeSha1 with a byte count and two flags. Input feeds the hasher until Result finalises it
 * once and caches the digest; any Input after that marks the object corrupted until Reset.
 */
#include "protocol/sha1.h"

#include <cstring>

SHA1::SHA1() { Reset(); }

void SHA1::Reset() {
  m_Hasher.Reset();
  m_nBytes = 0;
  m_bComputed = false;
  m_bCorrupted = false;
}

void SHA1::Input(const void* bytes, size_t len) {
  if (len == 0) return;
  // The message length is kept in 64 bits of bits: 2^61 bytes is the most it can count.
  constexpr uint64_t kMaxBytes = UINT64_MAX >> 3;
  // Comparing against kMaxBytes - m_nBytes, rather than adding first, keeps the count from
  // wrapping.
  if (m_bComputed || m_bCorrupted || len > kMaxBytes - m_nBytes) {
    m_bCorrupted = true;
    return;
  }
  m_Hasher.Update(bytes, len);
  m_nBytes += len;
}

void SHA1::Input(const char* text) {
  if (text) Input(text, std::strlen(text));
}

bool SHA1::Result(uint8_t digest[kTeeSha1Len]) {
  if (m_bCorrupted) return false;
  if (!m_bComputed) {
    if (!m_Hasher.Final(m_Digest)) {
      m_bCorrupted = true;
      return false;
    }
    m_bComputed = true;
  }
  std::memcpy(digest, m_Digest, kTeeSha1Len);
  return true;
}

bool SHA1::Result(uint32_t digest[5]) {
  uint8_t bytes[kTeeSha1Len];
  if (!Result(bytes)) return false;
  // The bytes are copied unchanged, so the memory of the five words holds the digest in order.
  std::memcpy(digest, bytes, kTeeSha1Len);
  return true;
}
