/*
 * Builds the tracker's bencoded bodies with CBencodeWriter and wraps them in an HTTP answer.
 * Counts writes the four keys both bodies share, and the announce body adds "peers" after them, so
 * every dictionary's keys come out sorted.
 */
#include "tracker/http_announce_reply.h"

#include <cstdio>

#include "runtime/tee_text.h"
#include "tracker/bencode_writer.h"

namespace {

// Keys in byte order: "complete", "incomplete", "interval", "min interval", then the caller's
// "peers".
void Counts(CBencodeWriter& w, uint32_t complete, uint32_t incomplete) {
  w.KeyInt("complete", complete);
  w.KeyInt("incomplete", incomplete);
  w.KeyInt("interval", kAnnounceIntervalSeconds);
  w.KeyInt("min interval", kAnnounceIntervalSeconds);
}

}  // namespace

std::string BuildAnnounceBody(uint32_t complete, uint32_t incomplete, const std::vector<AnnouncePeer>& peers,
                              bool compact) {
  CBencodeWriter w;
  w.BeginDict();
  Counts(w, complete, incomplete);
  w.Bytes("peers");
  if (compact) {
    std::string packed;
    packed.reserve(peers.size() * 6);
    for (const AnnouncePeer& p : peers) {
      // Network order: ip 0x0A000001 with port 6881 packs as 0A 00 00 01 1A E1.
      const uint8_t six[6] = {static_cast<uint8_t>(p.ip >> 24), static_cast<uint8_t>(p.ip >> 16),
                              static_cast<uint8_t>(p.ip >> 8),  static_cast<uint8_t>(p.ip),
                              static_cast<uint8_t>(p.port >> 8), static_cast<uint8_t>(p.port)};
      packed.append(reinterpret_cast<const char*>(six), sizeof six);
    }
    w.Bytes(packed);
  } else {
    w.BeginList();
    for (const AnnouncePeer& p : peers) {
      char ip[16];
      std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", p.ip >> 24, (p.ip >> 16) & 0xFF, (p.ip >> 8) & 0xFF, p.ip & 0xFF);
      // Keys in byte order ("peer id" before "port"), as every bencode decoder expects.
      w.BeginDict();
      w.KeyBytes("ip", ip);
      w.KeyBytes("peer id", p.peer_id);
      w.KeyInt("port", p.port);
      w.End();
    }
    w.End();
  }
  w.End();
  return w.Take();
}

std::string BuildScrapeBody(uint32_t complete, uint32_t incomplete) {
  CBencodeWriter w;
  w.BeginDict();
  Counts(w, complete, incomplete);
  w.End();
  return w.Take();
}

std::string BuildTrackerTextResponse(const std::string& body, const uint8_t infoHash[20]) {
  char hash[41];
  // Forty hex digits of the info hash for the ETag.
  tee_hex_encode(infoHash, 20, hash);
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nETag: \"%s\"\r\n"
                              "Connection: close\r\nServer: TovRek/1.0.0\r\n\r\n",
                              body.size(), hash);
  // Content-Length is the body's size, so the body is appended unchanged.
  std::string out(head, static_cast<size_t>(n));
  out += body;
  return out;
}
