#include "protocol/hash_text.h"

#include <cstring>

#include "runtime/tee_text.h"

using tovrek::wire::kHashLen;

void HashToText(const uint8_t hash[kHashLen], char out[2 * kHashLen + 1]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < kHashLen; ++i) {
    out[2 * i] = kDigits[hash[i] >> 4];
    out[2 * i + 1] = kDigits[hash[i] & 0xF];
  }
  out[2 * kHashLen] = '\0';
}

std::string HashToText(const uint8_t hash[kHashLen]) {
  char text[2 * kHashLen + 1];
  HashToText(hash, text);
  return std::string(text, 2 * kHashLen);
}

int HashFromText(std::string_view text, uint8_t out[kHashLen]) {
  if (text.size() < 2 * kHashLen) return -1;
  uint8_t bytes[kHashLen];
  for (uint32_t i = 0; i < kHashLen; ++i) {
    int hi = tee_hex_value(text[2 * i]);
    int lo = tee_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, bytes, kHashLen);
  return 0;
}
