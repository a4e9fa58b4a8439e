// The seed name in an HTTP request line: only "<id>-<40 hex>[-<n>]" passes.
#include <gtest/gtest.h>

#include <string>

#include "share/seed_request_path.h"

namespace {

// The 40 hex digits mix upper- and lower-case letters, so both cases must be accepted.
const std::string kHash = "0123456789ABCDEF0123456789abcdef01234567";

TEST(SeedRequestPath, AcceptsWellFormedNamesOnly) {
  // Accepted: an id at the uint32 maximum, directories before /seed/, a query string after the
  // name, and an optional -<n> suffix. Rejected: one past the maximum, a missing id, 39 or 41 hex
  // digits, a dash with no number, a non-hex letter, a wrong separator, a name outside the path,
  // and a truncated line.
  struct Case {
    std::string line;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"GET /seed/12-" + kHash + " HTTP/1.1", true, 12},
      {"GET /x/y/seed/4294967295-" + kHash + "-3 HTTP/1.1", true, 4294967295u},
      {"GET /seed/7-" + kHash + "?t=1 HTTP/1.1", true, 7},
      {"GET /seed/4294967296-" + kHash + " HTTP/1.1", false, 0},
      {"GET /seed/-" + kHash + " HTTP/1.1", false, 0},
      {"GET /seed/12-" + kHash.substr(0, 39) + " HTTP/1.1", false, 0},
      {"GET /seed/12-" + kHash + "0 HTTP/1.1", false, 0},
      {"GET /seed/12-" + kHash + "- HTTP/1.1", false, 0},
      {"GET /seed/12-" + kHash.substr(0, 39) + "G HTTP/1.1", false, 0},
      {"GET /seed/12_" + kHash + " HTTP/1.1", false, 0},
      {"GET /other HTTP/1.1 seed/12-" + kHash, false, 0},
      {"GET", false, 0},
  };
  for (const Case& c : cases) {
    SeedRequestPath out;
    EXPECT_EQ(ParseSeedRequestPath(c.line, &out), c.ok) << c.line;
    if (c.ok) {
      // gameId is checked only when parsing succeeds; out is left unexamined on failure.
      EXPECT_EQ(out.gameId, c.id) << c.line;
    }
  }
}

TEST(SeedRequestPath, ReplyHeadIsExact) {
  // Content-Length carries the argument in decimal, and the head ends with an empty CRLF line, so
  // the body can follow directly.
  EXPECT_EQ(SeedReplyHead(1234),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: keep-alive\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: 1234\r\nServer: TovRek/1.0.0\r\n\r\n");
}

}  // namespace
