/*
 * Text and byte helpers: hex conversion both ways, URL form decoding, byte search, a 32-bit
 * one-at-a-time hash, in-place tokenizing, and thin wrappers over strncasecmp and strtoll. No
 * function keeps any state between calls.
 */
#include "runtime/tee_text.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

int tee_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void tee_hex_encode(const uint8_t* bytes, size_t n, char* out) {
  // Digits are upper-case; out needs 2n+1 bytes for the NUL.
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * n] = '\0';
}

int tee_hex_decode(const char* text, size_t n, uint8_t* out) {
  // All 2n digits are checked before any byte is written, so a bad digit leaves out untouched.
  for (size_t i = 0; i < 2 * n; ++i) {
    if (tee_hex_value(text[i]) < 0) return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(tee_hex_value(text[2 * i]) << 4 | tee_hex_value(text[2 * i + 1]));
  }
  return 0;
}

namespace {

int Decode(const char* in, char* out, size_t out_size, bool keep_escapes) {
  if (!in || !out || out_size == 0) return -1;
  size_t n = 0;
  for (const char* p = in; *p; ++p) {
    char c = *p;
    int skip = 0;
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && tee_hex_value(p[1]) >= 0 && tee_hex_value(p[2]) >= 0) {
      if (keep_escapes) {
        // The two digits go out as they are; the '%' is dropped.
        c = p[1];
        skip = 1;
      } else {
        c = static_cast<char>(tee_hex_value(p[1]) * 16 + tee_hex_value(p[2]));
        skip = 2;
      }
    }
    // One byte is kept for the terminator; on overflow out becomes empty and -1 is returned,
    // rather than a cut-short result.
    if (n + 1 >= out_size) {
      out[0] = '\0';
      return -1;
    }
    out[n++] = c;
    p += skip;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

int tee_url_decode(const char* in, char* out, size_t out_size) { return Decode(in, out, out_size, false); }

int tee_url_decode_keep_escapes(const char* in, char* out, size_t out_size) {
  return Decode(in, out, out_size, true);
}

const void* tee_find_bytes(const void* haystack, size_t haystack_len, const void* needle, size_t needle_len) {
  // An empty needle yields null rather than the start of the haystack.
  if (!haystack || !needle || needle_len == 0) return nullptr;
  return memmem(haystack, haystack_len, needle, needle_len);
}

uint32_t tee_one_at_a_time_hash(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) {
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  // The final mixing spreads the last bytes over all 32 bits; empty input gives 0.
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

char* tee_next_token(char** cursor, const char* separators) {
  if (!cursor || !*cursor) return nullptr;
  char* start = *cursor;
  char* end = separators ? start + strcspn(start, separators) : start + strlen(start);
  // The separator is overwritten with NUL and the cursor moves past it; at the end the cursor
  // becomes null, so the next call returns null. "a,,b" with "," yields "a", "", "b", then null.
  if (*end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = nullptr;
  }
  return start;
}

int tee_strncasecmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

// Null text gives 0; errors are not reported, and out-of-range values are clamped as strtoll does.
int64_t tee_atoi64(const char* text) { return text ? strtoll(text, nullptr, 10) : 0; }
