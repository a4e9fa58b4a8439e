/*
 * Computes SHA-1 through OpenSSL's EVP interface, either in one call on a per-thread context or
 * incrementally through TeeSha1, which keeps its own context and a sticky success flag.
 */
#include "runtime/tee_sha1.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// Fetched once: an explicit fetch avoids the per-call provider lookup of EVP_sha1().
const EVP_MD* Sha1Md() {
  // A static local is initialized once even with concurrent first calls; a failed fetch leaves it
  // null and every digest then fails.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

EVP_MD_CTX* ThreadCtx() {
  // One context per thread, reused for every one-shot digest on that thread.
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

}  // namespace

bool tee_sha1(const void* data, size_t len, uint8_t out[kTeeSha1Len]) {
  EVP_MD_CTX* ctx = ThreadCtx();
  unsigned int n = 0;
  if (ctx && Sha1Md() && EVP_DigestInit_ex(ctx, Sha1Md(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data, len) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kTeeSha1Len) {
    return true;
  }
  std::memset(out, 0, kTeeSha1Len);
  return false;
}

TeeSha1::TeeSha1() : ctx_(EVP_MD_CTX_new()), ok_(false) { Reset(); }

TeeSha1::~TeeSha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void TeeSha1::Reset() {
  ok_ = ctx_ && Sha1Md() && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha1Md(), nullptr) == 1;
}

void TeeSha1::Update(const void* data, size_t len) {
  // Once a step fails, later updates are skipped and Final reports the failure.
  if (ok_) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len) == 1;
}

bool TeeSha1::Final(uint8_t out[kTeeSha1Len]) {
  unsigned int n = 0;
  bool good = ok_ && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n) == 1 && n == kTeeSha1Len;
  if (!good) std::memset(out, 0, kTeeSha1Len);
  // Final re-initializes the context, so the same object can hash the next message without a
  // separate Reset.
  Reset();
  return good;
}
