#pragma once
// SHA-1 over a byte range through OpenSSL's EVP interface, which picks the CPU's SHA
// extensions when present. Safe to call from any thread.

#include <cstddef>
#include <cstdint>

constexpr size_t kTeeSha1Len = 20;

// Writes the 20-byte digest of data[0, len) to out. Returns false only if the crypto
// library fails (out is then zero-filled).
bool tee_sha1(const void* data, size_t len, uint8_t out[kTeeSha1Len]);

// Incremental form for data that arrives in pieces (a block read in several chunks).
class TeeSha1 {
 public:
  TeeSha1();
  ~TeeSha1();
  TeeSha1(const TeeSha1&) = delete;
  TeeSha1& operator=(const TeeSha1&) = delete;

  void Reset();
  void Update(const void* data, size_t len);
  // Writes the digest and resets for the next message.
  bool Final(uint8_t out[kTeeSha1Len]);

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so callers need no OpenSSL headers
  bool ok_;
};
