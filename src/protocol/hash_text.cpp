/*
 * Converts a kHashLen-byte hash to and from hex text through the tee_hex helpers, at two
 * characters per byte.
 */
#include "protocol/hash_text.h"

#include <cstring>

#include "runtime/tee_text.h"

using tovrek::wire::kHashLen;

void HashToText(const uint8_t hash[kHashLen], char out[2 * kHashLen + 1]) { tee_hex_encode(hash, kHashLen, out); }

std::string HashToText(const uint8_t hash[kHashLen]) {
  char text[2 * kHashLen + 1];
  HashToText(hash, text);
  return std::string(text, 2 * kHashLen);
}

int HashFromText(std::string_view text, uint8_t out[kHashLen]) {
  // A text too short for two digits per byte fails with -1 before any decoding.
  if (text.size() < 2 * kHashLen) return -1;
  return tee_hex_decode(text.data(), kHashLen, out);
}
