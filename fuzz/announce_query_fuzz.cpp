// Fuzzes the announce/scrape query parser and the answer built from what it accepts: an
// accepted query never holds more than its bounds allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tracker/http_announce_query.h"
#include "tracker/http_announce_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AnnounceQuery q;
  if (ParseAnnounceQuery(text, &q) != 0) return 0;
  if (q.peer_id.size() > AnnounceQuery::kMaxPeerId || q.event.size() > AnnounceQuery::kMaxEvent ||
      q.numwant > AnnounceQuery::kMaxNumWant || (q.has_port && q.port == 0)) {
    std::abort();
  }
  std::vector<AnnouncePeer> peers(1, AnnouncePeer{0x7F000001, q.port, q.peer_id});
  const std::string body = BuildAnnounceBody(1, 2, peers, q.compact);
  if (BuildTrackerTextResponse(body, q.info_hash).size() < body.size()) std::abort();
  return 0;
}
