/*
 * Checks Basic credentials. Check takes the header value, strips "Basic ", decodes the rest with
 * DecodeBase64Bounded through OpenSSL's EVP decoder, and compares the user and password halves
 * with SameText, which uses CRYPTO_memcmp.
 */
#include "tracker/http_credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "runtime/tee_text.h"

namespace {

struct EncodeCtxDeleter {
  void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};

// Compares without stopping at the first difference, so the time of a refusal tells
// nothing about how much of a guess was right.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool DecodeBase64Bounded(std::string_view text, size_t max, std::string* out) {
  out->clear();
  // Empty text decodes to no bytes and succeeds.
  if (text.empty()) return true;
  if (text.size() > CHttpCredentials::kMaxHeaderValue) return false;
  // Base64 gives at most 3 bytes per 4 characters; the decoder writes whole groups.
  std::vector<unsigned char> buf(text.size() / 4 * 3 + 3);
  std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxDeleter> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return false;
  EVP_DecodeInit(ctx.get());
  int n = 0;
  if (EVP_DecodeUpdate(ctx.get(), buf.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0) {
    return false;
  }
  int tail = 0;
  // Bytes from the final call go after the n bytes already decoded; the total is checked against
  // max only after decoding.
  if (EVP_DecodeFinal(ctx.get(), buf.data() + n, &tail) != 1) return false;
  const size_t total = static_cast<size_t>(n) + static_cast<size_t>(tail);
  if (total > max) return false;
  out->assign(reinterpret_cast<const char*>(buf.data()), total);
  return true;
}

bool CHttpCredentials::Check(const std::string* authorization) const {
  // Nothing configured: every request passes, a missing header included.
  if (!Required()) return true;
  if (!authorization || authorization->size() > kMaxHeaderValue) return false;
  const std::string& v = *authorization;
  // The prefix is matched without regard to case; "Basic " with nothing after it fails.
  if (v.size() <= 6 || tee_strncasecmp(v.c_str(), "Basic ", 6) != 0) return false;
  std::string decoded;
  if (!DecodeBase64Bounded(std::string_view(v).substr(6), kMaxHeaderValue, &decoded)) return false;
  // Split at the first colon: the password may contain colons, the user name cannot.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  // Both halves are compared before the results are combined, so a refusal takes the same path
  // whether the user or the password was wrong.
  const bool userOk = SameText(std::string_view(decoded).substr(0, colon), m_strUser);
  const bool passOk = SameText(std::string_view(decoded).substr(colon + 1), m_strPassword);
  return userOk && passOk;
}

const std::string& CHttpCredentials::UnauthorizedResponse() {
  static const std::string kText =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
      "WWW-Authenticate: Basic realm=\"TOV\"\r\nServer: TovRek/1.0.0\r\n\r\n";
  return kText;
}
