// PPParseUrl: name and total size of a task URL, with or without a node.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tovrek/tovrek.h"

namespace {

TEST(PPParseUrlTest, NameAndLength) {
  const struct {
    const char* url;
    uint32_t size;
    int32_t result;
    const char* name;
    uint64_t length;
  } cases[] = {
      {"TOV://Game One&1234&00112233445566778899AABBCCDDEEFF00112233=7", 64, 0, "Game One", 1234},
      {"tov://lower&5&x", 64, 0, "lower", 5},                               // scheme in any case
      {"TOV://long&123456789012345678&x", 64, 0, "long", 123456789012345},  // 18 digits: the first 15
      {"TOV://single&1234", 64, -1, "", 0},                                 // one "&" only
      {"HTTP://g&1&x", 64, -1, "", 0},
      {"TOV://exactly8&1&x", 8, -1, "", 0},  // no room for the terminator
      {"TOV://exactly8&1&x", 9, 0, "exactly8", 1},
  };
  for (const auto& c : cases) {
    char name[64] = {};
    uint64_t length = 0;
    EXPECT_EQ(PPParseUrl(c.url, name, c.size, &length), c.result) << c.url;
    if (c.result == 0) {
      EXPECT_STREQ(name, c.name) << c.url;
      EXPECT_EQ(length, c.length) << c.url;
    }
  }
  EXPECT_EQ(PPParseUrl("TOV://g&9&x", nullptr, 0, nullptr), 0);  // both outputs may be absent
  EXPECT_EQ(PPParseUrl(nullptr, nullptr, 0, nullptr), -1);
}

}  // namespace
