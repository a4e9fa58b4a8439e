/*
 * Parses an HTTP head out of a connection's RingBuffer. Parse waits until the blank line is
 * buffered and picks the kind from the first bytes. It then consumes the first line and each field
 * line through Readline, handing every field to ParseField, which records the declared length and
 * the close flag. Reset clears all of this so Parse can start over, and Find looks fields up by
 * name.
 */
#include "net/http_head.h"

#include <strings.h>

#include "buffer/ring_buffer.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"

namespace {

// Matches `needle` anywhere in `hay`, so a field name that merely contains "Content-Length" is
// read as a length too.
bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Strict decimal: digits only (surrounding blanks allowed), at most INT32_MAX.
bool ParseLength(std::string_view text, int32_t* out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  // Accumulates in 64 bits so the limit check runs before narrowing: "2147483648" passes INT32_MAX
  // on its last digit and is refused.
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

void CHttpHead::Reset() {
  m_Fields.clear();
  m_strFirstLine.clear();
  m_nContentLength = 0;
  m_nKind = kKindNone;
  m_bComplete = false;
  m_bClose = false;
}

// The map is keyed case-sensitively, so a case-blind lookup needs a linear scan; the first match
// in key order wins.
const std::string* CHttpHead::Find(std::string_view name) const {
  for (const auto& [k, v] : m_Fields) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  }
  return nullptr;
}

int CHttpHead::ParseField(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return -1;
  std::string name = line.substr(0, colon);
  size_t start = line.find_first_not_of(" \t", colon + 1);
  // Leading blanks are skipped; trailing ones stay, and ParseLength trims its own.
  std::string value = start == std::string::npos ? std::string() : line.substr(start);
  // A length we cannot read exactly would make the body boundary a guess: refuse the head.
  if (ContainsNoCase(name, "Content-Length") && !ParseLength(value, &m_nContentLength)) return -1;
  if (ContainsNoCase(value, "close")) m_bClose = true;
  // A repeated field name replaces the earlier value.
  m_Fields[std::move(name)] = std::move(value);
  return 0;
}

int CHttpHead::Parse(RingBuffer& in) {
  if (m_bComplete) return 1;
  if (!in.Find("\r\n\r\n", 4)) {
    TEE_LOG(LOG_DEBUG, "HTTP", "not found HTTP head!\n");
    // Nothing is consumed; a buffer longer than kMaxPendingHead without the blank line is refused.
    return in.Length() > kMaxPendingHead ? -1 : 0;
  }
  std::string_view text = in.View();
  if (StartsWith(text, "GET")) {
    m_nKind = kKindRequest;
  } else if (StartsWith(text, "HTTP")) {
    m_nKind = kKindResponse;
  } else {
    TEE_CONSOLE("NOT GET or HTTP RESPONS\n%.*s\n", static_cast<int>(text.size() > 256 ? 256 : text.size()),
                text.data());
    return -1;
  }
  // The blank line is buffered, so every Readline below finds a terminator and consumes at
  // least one byte: the loop ends at the blank line at the latest.
  auto first = in.Readline();
  if (!first) return -1;
  m_strFirstLine = std::move(*first);
  for (;;) {
    auto line = in.Readline();
    if (!line) return -1;
    if (line->empty()) break;
    if (ParseField(*line) != 0) return -1;
  }
  m_bComplete = true;
  return 1;
}
