#pragma once
// SHA1: streaming SHA-1 (FIPS 180-1) used by the seed code and by packets that carry a seed
// and check it against a hash. The digest comes out as five 32-bit words stored in network
// order, so their 20 bytes are the standard digest.
//
// Input after the result was taken, or beyond 2^64 bits, marks the object corrupted and the
// next Result fails until Reset. Threads: one object per thread. The compression itself
// runs in OpenSSL (TeeSha1), which uses the CPU's SHA instructions where present.

#include <cstddef>
#include <cstdint>

#include "runtime/tee_sha1.h"

class SHA1 {
 public:
  SHA1();

  void Reset();
  void Input(const void* bytes, size_t len);
  void Input(char c) { Input(&c, 1); }
  // A zero-terminated string, without its terminator.
  void Input(const char* text);

  // Five words whose bytes in memory are the standard digest; false when corrupted.
  bool Result(uint32_t digest[5]);
  bool Result(uint8_t digest[kTeeSha1Len]);
  bool Corrupted() const { return m_bCorrupted; }

 private:
  TeeSha1 m_Hasher;
  uint64_t m_nBytes = 0;
  uint8_t m_Digest[kTeeSha1Len] = {};
  bool m_bComputed = false;
  bool m_bCorrupted = false;
};
