#include "share/seed_request_path.h"

#include <cstdio>

#include "protocol/hash_text.h"

namespace {

constexpr std::string_view kSeedMarker = "seed/";
constexpr size_t kHashDigits = 40;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most 10 digits that fits 32 bits; advances `pos` past it.
bool ReadDecimal(std::string_view s, size_t* pos, uint32_t* value) {
  uint64_t v = 0;
  size_t i = *pos;
  while (i < s.size() && IsDigit(s[i]) && i - *pos < 10) v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  if (i == *pos || (i < s.size() && IsDigit(s[i])) || v > UINT32_MAX) return false;
  *pos = i;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool ParseSeedRequestPath(std::string_view line, SeedRequestPath* out) {
  // The path is the second word of the request line; only it is searched, so a marker in
  // the protocol word cannot pass for a seed name.
  const size_t pathStart = line.find(' ');
  if (pathStart == std::string_view::npos) return false;
  std::string_view path = line.substr(pathStart + 1);
  path = path.substr(0, path.find(' '));
  const size_t at = path.find(kSeedMarker);
  if (at == std::string_view::npos) return false;
  std::string_view name = path.substr(at + kSeedMarker.size());

  size_t pos = 0;
  SeedRequestPath parsed;
  if (!ReadDecimal(name, &pos, &parsed.gameId)) return false;
  if (pos >= name.size() || name[pos] != '-') return false;
  ++pos;
  if (name.size() - pos < kHashDigits) return false;
  if (HashFromText(name.substr(pos, kHashDigits), parsed.hash) != 0) return false;
  pos += kHashDigits;
  if (pos < name.size() && name[pos] == '-') {
    ++pos;
    uint32_t counter = 0;
    if (!ReadDecimal(name, &pos, &counter)) return false;
  }
  if (pos < name.size() && name[pos] != '?') return false;
  *out = parsed;
  return true;
}

std::string SeedReplyHead(uint32_t length) {
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: keep-alive\r\n"
                              "Content-Type: application/octet-stream\r\nContent-Length: %u\r\n"
                              "Server: TovRek/1.0.0\r\n\r\n",
                              length);
  return std::string(head, n > 0 ? static_cast<size_t>(n) : 0);
}
