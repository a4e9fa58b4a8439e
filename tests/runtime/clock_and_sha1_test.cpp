/*
 * Checks that a ManualClock drives tee_get_tick_count while it exists, wraps like a 32-bit
 * counter, and hands ticks back to the system clock when destroyed. Also checks SHA-1 digests from
 * the one-shot call and from incremental updates of one byte at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/tee_clock.h"
#include "runtime/tee_sha1.h"
#include "support/manual_clock.h"

namespace {

// Lowercase hex, high nibble first; for example, 0xA9 becomes "a9".
std::string Hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

TEST(Clock, ManualClockDrivesEveryTickAndIsRemovedAfterwards) {
  {
    tovrek::test::ManualClock clock(5000);
    EXPECT_EQ(tee_get_tick_count(), 5000u);
    clock.Advance(200);
    EXPECT_EQ(tee_get_tick_count(), 5200u);
    clock.Set(0xFFFFFFF0u);
    // 0xFFFFFFF0 plus 0x20 is 0x100000010, which truncates to 0x10.
    clock.Advance(0x20);  // wraps like a 32-bit tick counter
    EXPECT_EQ(tee_get_tick_count(), 0x10u);
  }
  uint32_t a = tee_get_tick_count();
  uint32_t b = tee_get_system_tick_count();
  // The difference is taken unsigned, so a wrap between the two reads still gives a small number;
  // up to 1000 ticks of drift are allowed.
  EXPECT_LE(b - a, 1000u);
}

TEST(Sha1, KnownVectorsOneShotAndIncremental) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    uint8_t d[20];
    // The empty input gives a pointer with size 0 and must still produce a digest.
    ASSERT_TRUE(tee_sha1(c.in.data(), c.in.size(), d));
    EXPECT_EQ(Hex(d, 20), c.hex);
    TeeSha1 inc;
    // Feeding one byte per Update makes the incremental hasher assemble its blocks itself and must
    // give the same digest as the one-shot call.
    for (char ch : c.in) inc.Update(&ch, 1);
    ASSERT_TRUE(inc.Final(d));
    EXPECT_EQ(Hex(d, 20), c.hex);
  }
}

}  // namespace
