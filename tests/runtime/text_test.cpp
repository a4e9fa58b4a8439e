/*
 * Table and edge-case tests for the text helpers: URL decoding in two modes, hex encoding and
 * decoding, a one-at-a-time hash against fixed values, a bounded byte search, an in-place
 * tokenizer, and small number-parsing and case-insensitive comparison helpers. Each test calls the
 * functions directly on stack buffers; no state is shared between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/tee_text.h"

namespace {

TEST(UrlDecode, EscapesPlusSignsAndBounds) {
  // keep is the output of tee_url_decode_keep_escapes, which, as the table shows, drops the '%' of
  // a valid escape but keeps its two hex digits, and still turns '+' into a space.
  struct Case {
    const char* in;
    const char* plain;
    const char* keep;
  } cases[] = {
      {"a%20b+c", "a b c", "a20b c"},
      {"%41%4a%4A", "AJJ", "414a4A"},
      {"100%", "100%", "100%"},           // lone '%' at the end
      {"%zz%4", "%zz%4", "%zz%4"},         // not two hex digits
      {"%5C%2e%2E", "\\..", "5C2e2E"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    // The return value is the output length without the terminator.
    EXPECT_EQ(tee_url_decode(c.in, out, sizeof out), static_cast<int>(strlen(c.plain))) << c.in;
    EXPECT_STREQ(out, c.plain);
    EXPECT_EQ(tee_url_decode_keep_escapes(c.in, out, sizeof out), static_cast<int>(strlen(c.keep))) << c.in;
    EXPECT_STREQ(out, c.keep);
  }
  std::string nul = "a%00b";
  char out[8];
  // "a%00b" decodes to the three bytes a, 0, b; strlen would see one, but the return value counts
  // the escaped zero.
  EXPECT_EQ(tee_url_decode(nul.c_str(), out, sizeof out), 3) << "an escaped zero byte counts";
  // Six characters need seven bytes with the terminator, so the call fails and leaves an empty
  // string; five characters fit, as the next call shows.
  EXPECT_EQ(tee_url_decode("abcdef", out, 6), -1) << "no room for the terminator";
  EXPECT_STREQ(out, "");
  EXPECT_EQ(tee_url_decode("abcde", out, 6), 5);
  EXPECT_EQ(tee_url_decode(nullptr, out, sizeof out), -1);
  EXPECT_EQ(tee_url_decode("x", nullptr, 4), -1);
}

TEST(Hex, EncodesUpperCaseAndDecodesEitherCase) {
  const uint8_t bytes[] = {0x00, 0x9F, 0xA5, 0xFF};
  char text[9];
  // The output needs 2 * 4 + 1 = 9 chars and uses upper-case digits.
  tee_hex_encode(bytes, sizeof bytes, text);
  EXPECT_STREQ(text, "009FA5FF");
  uint8_t back[4] = {};
  // The length argument counts bytes, not digits: 4 bytes from 8 digits.
  ASSERT_EQ(tee_hex_decode("009fa5Ff", 4, back), 0);
  EXPECT_EQ(0, memcmp(back, bytes, 4));
  uint8_t untouched[2] = {7, 7};
  EXPECT_EQ(tee_hex_decode("0G", 1, untouched), -1);
  // A space is not a hex digit.
  EXPECT_EQ(tee_hex_decode("12 4", 2, untouched), -1);
  EXPECT_EQ(untouched[0], 7) << "nothing is written before every digit is checked";
}

TEST(Hash, OneAtATimeKnownValues) {
  EXPECT_EQ(tee_one_at_a_time_hash("a", 1), 0xca2e9442u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(tee_one_at_a_time_hash(fox, strlen(fox)), 0x519e91f5u);
  // Empty input hashes to 0.
  EXPECT_EQ(tee_one_at_a_time_hash("", 0), 0u);
}

TEST(FindBytes, FirstOccurrenceOrNone) {
  const char text[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\r\n\r\n";
  const void* hit = tee_find_bytes(text, sizeof text - 1, "\r\n\r\n", 4);
  ASSERT_NE(hit, nullptr);
  // "GET / HTTP/1.1\r\n" is 16 bytes and "Host: x" 7 more, so the first \r\n\r\n starts at 23.
  EXPECT_EQ(static_cast<const char*>(hit) - text, 23);
  // "HTTP/1.1" starts at offset 6 and ends at 14, past the 10-byte range.
  EXPECT_EQ(tee_find_bytes(text, 10, "HTTP/1.1", 8), nullptr) << "must lie within the range";
  // An empty pattern finds nothing rather than the start.
  EXPECT_EQ(tee_find_bytes(text, sizeof text - 1, "", 0), nullptr);
}

TEST(Tokenizer, SplitsInPlaceAndEndsWithNone) {
  // The tokenizer writes into the text, so it must be a writable array; the empty field between
  // the two '&' comes back as an empty token.
  char text[] = "a=1&b=&&c";
  char* cursor = text;
  std::vector<std::string> tokens;
  while (char* t = tee_next_token(&cursor, "&")) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a=1", "b=", "", "c"}));
  // Once the text is used up, further calls keep returning null.
  EXPECT_EQ(tee_next_token(&cursor, "&"), nullptr);
  // The value is outside the 32-bit range and leading space is skipped; text without digits gives
  // 0.
  EXPECT_EQ(tee_atoi64(" -9000000000"), -9000000000ll);
  EXPECT_EQ(tee_atoi64("x"), 0);
  // Only the first 14 characters are compared, ignoring case.
  EXPECT_EQ(tee_strncasecmp("Content-Length: 5", "content-length", 14), 0);
}

}  // namespace
