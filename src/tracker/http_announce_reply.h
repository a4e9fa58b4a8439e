#pragma once
// The bytes of the tracker's answers to "/announce" and "/scrape": a bencoded dictionary
// with the channel's complete and incomplete counts, the re-announce intervals and (for an
// announce) the peer list, compact (6 bytes per peer: IPv4 and port, network order) or as
// a list of dictionaries. Every announce gets an answer, an empty peer list included: a
// client waiting for one that never comes stalls until its own timeout.
//
// Pure formatting; safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

struct AnnouncePeer {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
  std::string peer_id;  // bytes as the table knows them (a client's peer id or an identifier text)
};

// Seconds a client waits before announcing again.
constexpr uint32_t kAnnounceIntervalSeconds = 300;

std::string BuildAnnounceBody(uint32_t complete, uint32_t incomplete, const std::vector<AnnouncePeer>& peers,
                              bool compact);
// The announce dictionary without the peers.
std::string BuildScrapeBody(uint32_t complete, uint32_t incomplete);
// The whole HTTP answer for an announce or scrape body; the ETag is the info hash text.
std::string BuildTrackerTextResponse(const std::string& body, const uint8_t infoHash[20]);
