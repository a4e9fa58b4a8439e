#pragma once
// The HTTP seed request other nodes send to a sharing node's HTTP port, and the head of
// its answer. The request line carries "seed/<game id>-<40 hex digits>", optionally
// followed by "-<decimal>" (a counter some requesters add); anything else is not a seed
// request. Parsing does no I/O and trusts no length: the game id must fit 32 bits, the
// hash must be exactly 40 hex digits, and nothing but an optional counter, a query or the
// end of the path may follow.
//
// Threads: pure functions, safe anywhere.

#include <cstdint>
#include <string>
#include <string_view>

struct SeedRequestPath {
  uint32_t gameId = 0;
  uint8_t hash[20] = {};
};

// Reads the seed name out of a request line ("GET /x/seed/12-ABCD... HTTP/1.1"). False
// when the line holds no well-formed seed name.
bool ParseSeedRequestPath(std::string_view requestLine, SeedRequestPath* out);

// The reply head for a seed of `length` bytes (the seed bytes follow it).
std::string SeedReplyHead(uint32_t length);
