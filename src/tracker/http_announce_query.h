#pragma once
// AnnounceQuery: the values of an announce or scrape request ("/announce?info_hash=...&
// port=...") as the tracker uses them. The parser is the only place a request's query is
// read: every value is percent-decoded into a bounded buffer and every number is checked
// against its range, so nothing a client sends can grow a buffer or wrap a counter.
//
// Rules: the query is split at '&' and '='; a pair without '=' fails the whole request.
// Known keys are recognised by their whole name ("info_hash", "port", "numwant",
// "client_type", "uploaded", "downloaded", "left", "compact", "event", "peer_id"); other
// keys are ignored. info_hash must decode to exactly 20 bytes, peer_id to at most 20, the
// event to at most 16 characters; a number with anything but digits, or out of its range,
// fails. A query longer than kMaxQuery or with more than kMaxPairs pairs fails.
//
// Pure parsing, no I/O; safe on any thread (the transmitter's loop runs it).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct AnnounceQuery {
  static constexpr size_t kHashLen = 20;
  static constexpr size_t kMaxPeerId = 20;
  static constexpr size_t kMaxEvent = 16;
  static constexpr size_t kMaxQuery = 2048;
  static constexpr int kMaxPairs = 64;
  // A client asking for more peers than this gets this many: an answer stays small.
  static constexpr uint32_t kMaxNumWant = 200;

  uint8_t info_hash[kHashLen] = {};
  bool has_info_hash = false;
  uint16_t port = 0;
  bool has_port = false;
  uint32_t numwant = 0;
  bool has_numwant = false;
  uint32_t client_type = 1;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  bool compact = false;
  std::string event;
  std::string peer_id;

  bool Stopped() const { return event.find("stopped") != std::string::npos; }
  bool Completed() const { return event.find("completed") != std::string::npos; }
};

// Parses the text after '?' (up to, not including, the blank before "HTTP/1.x"). 0, or -1
// when the query breaks a rule above. *out is only meaningful on 0.
int ParseAnnounceQuery(std::string_view query, AnnounceQuery* out);

// Percent-decodes `in` ("%XX" and '+' for a blank) into *out, at most `max` bytes. False
// for a '%' without two hexadecimal digits after it or a result longer than `max`.
bool PercentDecodeBounded(std::string_view in, size_t max, std::string* out);

// The value of `key` in a query ("a=1&key=value&..."), raw (not decoded), matched as a whole
// key; empty when absent.
std::string_view QueryValue(std::string_view query, std::string_view key);
