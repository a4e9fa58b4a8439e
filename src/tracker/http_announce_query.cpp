/*
 * Parses an announce query into AnnounceQuery. ParseAnnounceQuery splits the text at '&', splits
 * each pair at its first '=', and hands the key and raw value to ApplyPair, which decodes text
 * with PercentDecodeBounded and numbers with ParseDecimal. It fills a local copy and writes *out
 * only when every pair passed. QueryValue is a separate lookup of one raw value.
 */
#include "tracker/http_announce_query.h"

#include <cstring>

#include "runtime/tee_text.h"

namespace {

// Decimal digits only, at most `max`. False for an empty text, any other character or a
// value above max (checked before each step, so nothing wraps).
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  // Twenty digits is the length of UINT64_MAX, so longer text cannot fit any range.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it: for max 65535 and "65536", v is 6553 at the
    // last digit and (65535 - 6) / 10 is 6552, so it fails.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Keys are matched whole: "portfolio" is not "port", and an unknown key is ignored.
int ApplyPair(std::string_view key, std::string_view raw, AnnounceQuery& q) {
  uint64_t n = 0;
  if (key == "info_hash") {
    std::string hash;
    // The hash must decode to exactly 20 bytes; a shorter one fails here too.
    if (!PercentDecodeBounded(raw, AnnounceQuery::kHashLen, &hash) || hash.size() != AnnounceQuery::kHashLen) {
      return -1;
    }
    std::memcpy(q.info_hash, hash.data(), AnnounceQuery::kHashLen);
    q.has_info_hash = true;
  } else if (key == "port") {
    if (!ParseDecimal(raw, 65535, &n) || n == 0) return -1;
    q.port = static_cast<uint16_t>(n);
    q.has_port = true;
  } else if (key == "numwant") {
    if (!ParseDecimal(raw, UINT32_MAX, &n)) return -1;
    // Larger requests are clamped to kMaxNumWant, not refused.
    q.numwant = n > AnnounceQuery::kMaxNumWant ? AnnounceQuery::kMaxNumWant : static_cast<uint32_t>(n);
    q.has_numwant = true;
  } else if (key == "client_type") {
    if (!ParseDecimal(raw, 255, &n)) return -1;
    q.client_type = static_cast<uint32_t>(n);
  } else if (key == "uploaded") {
    if (!ParseDecimal(raw, UINT64_MAX, &q.uploaded)) return -1;
  } else if (key == "downloaded") {
    if (!ParseDecimal(raw, UINT64_MAX, &q.downloaded)) return -1;
  } else if (key == "left") {
    if (!ParseDecimal(raw, UINT64_MAX, &q.left)) return -1;
  } else if (key == "compact") {
    if (!ParseDecimal(raw, UINT32_MAX, &n)) return -1;
    q.compact = n != 0;
  } else if (key == "event") {
    if (!PercentDecodeBounded(raw, AnnounceQuery::kMaxEvent, &q.event)) return -1;
  } else if (key == "peer_id") {
    if (!PercentDecodeBounded(raw, AnnounceQuery::kMaxPeerId, &q.peer_id)) return -1;
  }
  return 0;
}

}  // namespace

bool PercentDecodeBounded(std::string_view in, size_t max, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    // Checked before each byte is added, so the result stops at max bytes: a byte beyond max fails
    // the call.
    if (out->size() >= max) return false;
    char c = in[i];
    if (c == '%') {
      // A '%' needs two characters after it: "%4" at the end fails.
      if (i + 2 >= in.size()) return false;
      const int hi = tee_hex_value(in[i + 1]);
      const int lo = tee_hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    out->push_back(c);
  }
  return true;
}

std::string_view QueryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  // Unlike the parser, this lookup stops quietly after kMaxPairs pairs and returns the first
  // match; an empty value and an absent key both give empty.
  for (int pairs = 0; pos <= query.size() && pairs < AnnounceQuery::kMaxPairs; ++pairs) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return {};
}

int ParseAnnounceQuery(std::string_view query, AnnounceQuery* out) {
  if (!out || query.size() > AnnounceQuery::kMaxQuery) return -1;
  AnnounceQuery q;
  size_t pos = 0;
  int pairs = 0;
  while (pos < query.size()) {
    // Empty pairs count towards kMaxPairs too.
    if (++pairs > AnnounceQuery::kMaxPairs) return -1;
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;  // "a=1&&b=2": an empty pair carries no key
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return -1;
    if (ApplyPair(pair.substr(0, eq), pair.substr(eq + 1), q) != 0) return -1;
  }
  *out = std::move(q);
  return 0;
}
