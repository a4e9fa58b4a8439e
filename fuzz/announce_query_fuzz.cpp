// Fuzzes the announce/scrape query parser and the answer built from what it accepts: an
// accepted query never holds more than its bounds allow, and a value is taken only from a
// pair whose key is exactly its name ("portfolio=" never sets the port).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tracker/http_announce_query.h"
#include "tracker/http_announce_reply.h"

namespace {

// True when some '&'-separated pair of `query` has exactly `key` before its '='.
bool HasKey(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    const size_t amp = query.find('&', pos);
    const std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) return true;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AnnounceQuery q;
  if (ParseAnnounceQuery(text, &q) != 0) return 0;
  if (q.peer_id.size() > AnnounceQuery::kMaxPeerId || q.event.size() > AnnounceQuery::kMaxEvent ||
      q.numwant > AnnounceQuery::kMaxNumWant || (q.has_port && q.port == 0)) {
    std::abort();
  }
  if ((q.has_port && !HasKey(text, "port")) || (q.has_numwant && !HasKey(text, "numwant")) ||
      (q.has_info_hash && !HasKey(text, "info_hash")) || (!q.event.empty() && !HasKey(text, "event")) ||
      (q.compact && !HasKey(text, "compact"))) {
    std::abort();
  }
  std::vector<AnnouncePeer> peers(1, AnnouncePeer{0x7F000001, q.port, q.peer_id});
  const std::string body = BuildAnnounceBody(1, 2, peers, q.compact);
  if (BuildTrackerTextResponse(body, q.info_hash).size() < body.size()) std::abort();
  return 0;
}
