/*
 * Checks the task URL parser and builder against each other. A full URL is split into a name, a
 * total size, a 20-byte hash read from 40 hex digits, and a game id. It is then built back with
 * the scheme in capitals, with or without a comma and a path after the id, and parsed again.
 * Malformed text, a null pointer and an overlong name are all refused with -1. The name-and-total
 * form reads only the name and the size, and ignores what follows.
 */
#include <gtest/gtest.h>

#include "content/task_url.h"

namespace tovrek::test {
namespace {

const std::string kHash = "00112233445566778899AABBCCDDEEFF01234567";

TEST(TaskUrl, ParsesAndBuilds) {
  TaskUrl url;
  // 2147483648 is 2^31, one past the largest signed 32-bit value, so the total must survive in a
  // 64-bit field.
  ASSERT_EQ(ParseTaskUrl(("tov://Big Game&2147483648&" + kHash + "=42").c_str(), TaskUrlForm::kFull, &url), 0);
  EXPECT_EQ(url.name, "Big Game");
  EXPECT_EQ(url.total, 2147483648ull);
  EXPECT_EQ(url.game_id, 42u);
  EXPECT_EQ(url.hash[0], 0x00);
  EXPECT_EQ(url.hash[19], 0x67);
  EXPECT_EQ(BuildTaskUrl(url), "TOV://Big Game&2147483648&" + kHash + "=42");
  EXPECT_EQ(BuildTaskUrl(url, "/srv/games/big"), "TOV://Big Game&2147483648&" + kHash + "=42,/srv/games/big");

  TaskUrl with_extra;
  // The ",/x/y" after the game id is accepted by the full form, and the id before it still reads
  // as 42.
  ASSERT_EQ(ParseTaskUrl(BuildTaskUrl(url, "/x/y").c_str(), TaskUrlForm::kFull, &with_extra), 0);
  EXPECT_EQ(with_extra.game_id, 42u);

  TaskUrl lower;
  std::string lower_hash = "00112233445566778899aabbccddeeff01234567";
  // Lower-case hex digits give the same 20 bytes as the upper-case ones above.
  ASSERT_EQ(ParseTaskUrl(("TOV://g&1&" + lower_hash + "=1").c_str(), TaskUrlForm::kFull, &lower), 0);
  EXPECT_EQ(0, memcmp(lower.hash, url.hash, 20));
}

TEST(TaskUrl, RefusesInvalidText) {
  const char* bad[] = {
      "FTP://a&1&00=1",
      "HTTP://a&1&00=1",
      "TOV://no-amp",
      "TOV://one&amp",
      "TOV://g&1&00112233445566778899AABBCCDDEEFF0123456=1",   // 39 digits
      "TOV://g&1&0011223344556677889gAABBCCDDEEFF01234567=1",  // 'g' among the 40
      "TOV://g&1&00112233445566778899AABBCCDDEEFF01234567",    // no game id
      "TOV://g&1&00112233445566778899AABBCCDDEEFF01234567=99999999999",
      "",
  };
  for (const char* text : bad) {
    TaskUrl url;
    // The text is streamed into the failure message, so a failing case names itself.
    EXPECT_EQ(ParseTaskUrl(text, TaskUrlForm::kFull, &url), -1) << text;
  }
  TaskUrl url;
  EXPECT_EQ(ParseTaskUrl(nullptr, TaskUrlForm::kFull, &url), -1);
  // The name alone is 256 characters here; everything else in the URL is valid, so only the name's
  // length can cause the refusal.
  const std::string long_name = "TOV://" + std::string(256, 'n') + "&1&" + kHash + "=1";
  EXPECT_EQ(ParseTaskUrl(long_name.c_str(), TaskUrlForm::kFull, &url), -1);
}

TEST(TaskUrl, NameAndTotalFormStopsAfterTheTotal) {
  TaskUrl url;
  ASSERT_EQ(ParseTaskUrl("TOV://Game&1234567890123456789&zz", TaskUrlForm::kNameAndTotal, &url), 0);
  EXPECT_EQ(url.name, "Game");
  // The size field holds 19 digits. Reading stops after 15, giving 123456789012345, and the "&zz"
  // after it is never examined.
  EXPECT_EQ(url.total, 123456789012345ull) << "only the first 15 characters count";
  // '&' separates the fields of a task URL, so a name containing one could not be parsed back.
  EXPECT_FALSE(IsValidTaskUrlName("a&b"));
  EXPECT_TRUE(IsValidTaskUrlName("Game 1"));
}

}  // namespace
}  // namespace tovrek::test
