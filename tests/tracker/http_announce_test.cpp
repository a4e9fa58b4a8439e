// Announce and scrape: the query parser's bounds and the answers byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/bencode_writer.h"
#include "tracker/http_announce_query.h"
#include "tracker/http_announce_reply.h"

namespace {

// Every hash byte is percent-escaped, so dropping or adding one escape yields a hash of the wrong
// length, which the bound cases below rely on.
const char kHashEscaped[] = "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%00";

TEST(BencodeWriter, StringsCarryTheirByteLengthZerosIncluded) {
  CBencodeWriter w;
  w.BeginDict();
  w.KeyBytes("a", std::string("x\0y", 3));
  w.KeyInt("n", -42);
  w.End();
  // Building the string with an explicit length keeps the zero byte. The 3: prefix counts that
  // byte, and the whole text is 18 bytes.
  EXPECT_EQ(w.Text(), std::string("d1:a3:x\0y1:ni-42ee", 18));
}

TEST(AnnounceQuery, ParsesEveryKnownKey) {
  AnnounceQuery q;
  // left is 2^64 - 1, the largest 64-bit value, and still parses; the key=ignored pair does not
  // make the parse fail.
  const std::string text = std::string("info_hash=") + kHashEscaped +
                           "&peer_id=-TR2940-abcdefghijkl&port=6881&uploaded=1&downloaded=2&left=18446744073709551615"
                           "&numwant=5&compact=1&event=started&client_type=3&key=ignored";
  ASSERT_EQ(ParseAnnounceQuery(text, &q), 0);
  EXPECT_TRUE(q.has_info_hash);
  EXPECT_EQ(q.info_hash[0], 1);
  EXPECT_EQ(q.info_hash[19], 0);
  EXPECT_EQ(q.peer_id, "-TR2940-abcdefghijkl");
  EXPECT_EQ(q.port, 6881);
  EXPECT_EQ(q.uploaded, 1u);
  EXPECT_EQ(q.downloaded, 2u);
  EXPECT_EQ(q.left, UINT64_MAX);
  EXPECT_EQ(q.numwant, 5u);
  EXPECT_TRUE(q.compact);
  EXPECT_EQ(q.event, "started");
  EXPECT_EQ(q.client_type, 3u);
}

TEST(AnnounceQuery, KeysAreMatchedWhole) {
  AnnounceQuery q;
  // Keys that only begin with a known key, such as portfolio or numwanted, are skipped. The later
  // port= and left= are the ones taken, and numwant, compact and event stay unset.
  const std::string text = std::string("info_hash=") + kHashEscaped +
                           "&portfolio=5&port=6881&leftover=9&left=3&numwanted=1&compactly=1&eventual=stopped";
  ASSERT_EQ(ParseAnnounceQuery(text, &q), 0);
  EXPECT_EQ(q.port, 6881);
  EXPECT_EQ(q.left, 3u);
  EXPECT_FALSE(q.has_numwant);
  EXPECT_FALSE(q.compact);
  EXPECT_EQ(q.event, "");
  AnnounceQuery alone;
  // Alone, portfolio must not set port either, so a later real port= cannot hide a prefix match.
  ASSERT_EQ(ParseAnnounceQuery(std::string("info_hash=") + kHashEscaped + "&portfolio=5", &alone), 0);
  EXPECT_FALSE(alone.has_port) << "portfolio= taken for port=";
}

TEST(AnnounceQuery, RejectsOutOfBoundsValues) {
  const std::string hash = std::string("info_hash=") + kHashEscaped;
  const struct {
    const char* what;
    std::string query;
  } kCases[] = {
      {"key without '='", hash + "&port"},
      {"hash one byte short", "info_hash=%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13&port=1"},
      {"hash one byte long", hash + "%14&port=1"},
      {"truncated escape", "info_hash=%0&port=1"},
      {"escape with a non-hex digit", "info_hash=%G1%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%00"},
      {"port zero", hash + "&port=0"},
      {"port above 65535", hash + "&port=65536"},
      {"signed number", hash + "&port=-1"},
      {"uploaded wraps 64 bits", hash + "&port=1&uploaded=18446744073709551616"},
      {"numwant wraps 32 bits", hash + "&port=1&numwant=4294967296"},
      {"peer id over 20 bytes", hash + "&port=1&peer_id=123456789012345678901"},
      {"event over 16 bytes", hash + "&port=1&event=stoppedstoppedstop"},
      {"query over the limit", hash + "&port=1&x=" + std::string(AnnounceQuery::kMaxQuery, 'a')},
  };
  // Each case alone must fail the whole parse with -1. The cases cover bad escapes, a wrong hash
  // length, a port outside 1-65535, a sign, a number past its width, over-long text fields, and a
  // query past kMaxQuery, which the 'a' run alone already reaches.
  for (const auto& c : kCases) {
    AnnounceQuery q;
    EXPECT_EQ(ParseAnnounceQuery(c.query, &q), -1) << c.what;
  }
  std::string many = hash;
  // The hash pair plus kMaxPairs more makes kMaxPairs + 1 pairs, one more than allowed.
  for (int i = 0; i < AnnounceQuery::kMaxPairs; ++i) many += "&a=1";
  AnnounceQuery q;
  EXPECT_EQ(ParseAnnounceQuery(many, &q), -1) << "too many pairs";
}

TEST(AnnounceQuery, NumWantIsCappedNotRefused) {
  AnnounceQuery q;
  // A query without info_hash still parses, and a numwant above kMaxNumWant is lowered to it
  // rather than refused.
  ASSERT_EQ(ParseAnnounceQuery("port=1&numwant=100000", &q), 0);
  EXPECT_EQ(q.numwant, AnnounceQuery::kMaxNumWant);
}

TEST(AnnounceReply, CompactAndDictionaryFormsByteExact) {
  const std::vector<AnnouncePeer> peers = {{0x7F000002, 6881, "AAAA"}, {0x0A000001, 0x1234, "B"}};
  // In the compact form each peer takes six bytes, so two peers give the 12-byte peers string.
  // sizeof minus 1 drops the terminating zero, and the explicit length keeps the embedded zero
  // bytes.
  static const char kCompact[] =
      "d8:completei2e10:incompletei1e8:intervali300e12:min intervali300e5:peers12:"
      "\x7f\x00\x00\x02\x1a\xe1\x0a\x00\x00\x01\x12\x34"
      "e";
  EXPECT_EQ(BuildAnnounceBody(2, 1, peers, true), std::string(kCompact, sizeof kCompact - 1));
  // The dictionary form writes each peer as a dictionary of ip, peer id and port, with 0x1234
  // appearing as decimal 4660; keys at both levels come in sorted order.
  EXPECT_EQ(BuildAnnounceBody(2, 1, peers, false),
            "d8:completei2e10:incompletei1e8:intervali300e12:min intervali300e5:peersl"
            "d2:ip9:127.0.0.27:peer id4:AAAA4:porti6881ee"
            "d2:ip8:10.0.0.17:peer id1:B4:porti4660ee"
            "ee");
}

TEST(AnnounceReply, NoPeerStillAnswersWithAnEmptyList) {
  // With no peers, the compact form gives an empty string (0:) and the dictionary form an empty
  // list (le). The scrape body has the same counts and intervals but no peers key.
  EXPECT_EQ(BuildAnnounceBody(0, 0, {}, true),
            "d8:completei0e10:incompletei0e8:intervali300e12:min intervali300e5:peers0:e");
  EXPECT_EQ(BuildAnnounceBody(0, 0, {}, false),
            "d8:completei0e10:incompletei0e8:intervali300e12:min intervali300e5:peerslee");
  EXPECT_EQ(BuildScrapeBody(3, 4), "d8:completei3e10:incompletei4e8:intervali300e12:min intervali300ee");
}

TEST(AnnounceReply, HeadCarriesLengthAndHashTag) {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  // Content-Length is the 2-byte body, and the ETag is the hash's 20 bytes as uppercase hex, in
  // order.
  EXPECT_EQ(BuildTrackerTextResponse("de", hash),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "ETag: \"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3\"\r\nConnection: close\r\nServer: TovRek/1.0.0\r\n\r\nde");
}

}  // namespace
