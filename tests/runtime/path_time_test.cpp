/*
 * Tests for the exact conversions between 100 ns file times and timespec, the time strings of the
 * settable wall clock, the backslash-to-slash name mapping and the cached program folder. The
 * program folder comes from the executable's folder unless TOVREK_HOME is set. It is re-read only
 * after tee_reset_program_dir.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "runtime/tee_path.h"
#include "runtime/tee_time.h"
#include "support/temp_dir.h"

namespace {

TEST(FileTime, ConvertsExactlyBothWays) {
  struct Case {
    uint64_t filetime;
    int64_t sec;
    long nsec;
  } cases[] = {
      {0, -11644473600, 0},                                   // 1601-01-01
      {116444736000000000ull, 0, 0},                          // 1970-01-01
      {116444735999999999ull, -1, 999999900},                 // 100 ns before 1970
      {128790414901234567ull, 1234567890, 123456700},
      {~uint64_t{0}, 1833029933770, 955161500},               // the last file time
  };
  for (const auto& c : cases) {
    timespec ts = tee_filetime_to_timespec(c.filetime);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.filetime;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.filetime;
    // Starts at 1 so a conversion that fails to write the result is caught.
    uint64_t back = 1;
    ASSERT_TRUE(tee_timespec_to_filetime(ts, &back)) << c.filetime;
    EXPECT_EQ(back, c.filetime);
  }
  uint64_t ft = 7;
  EXPECT_FALSE(tee_timespec_to_filetime(timespec{-11644473601, 0}, &ft)) << "before 1601";
  EXPECT_FALSE(tee_timespec_to_filetime(timespec{1833029933771, 0}, &ft)) << "beyond 64 bits";
  // A nanosecond field of 10^9 is out of range. After all three failures ft still holds 7, so
  // failure leaves the output alone.
  EXPECT_FALSE(tee_timespec_to_filetime(timespec{0, 1000000000}, &ft));
  EXPECT_EQ(ft, 7u);
  ASSERT_TRUE(tee_timespec_to_filetime(timespec{0, 199}, &ft));
  // 199 ns is one whole 100 ns tick plus 99 ns, which are dropped.
  EXPECT_EQ(ft, 116444736000000001ull) << "below the 100 ns grid truncates";
}

timespec g_fake_now{};
void FakeNow(timespec* ts) { *ts = g_fake_now; }

TEST(TimeText, FormatsLocalTimeOfTheWallClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  g_fake_now = timespec{1234567890, 7000000};  // 2009-02-13 23:31:30.007 UTC
  TeeWallClockFn old = tee_set_wall_clock(FakeNow);
  EXPECT_STREQ(tee_get_date_time_str(), "2009-02-13 23:31:30");
  // The fraction is the milliseconds, unpadded: 7000000 ns gives ".7".
  EXPECT_STREQ(tee_get_time_str(), "23:31:30.7");
  EXPECT_STREQ(tee_get_date_str(), "2009-02-13");
  tee_set_wall_clock(old);
  // The real clock is back in place, so only the shape of the text can be checked.
  EXPECT_TRUE(std::regex_match(tee_get_date_time_str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST(SeedNames, BackslashesBecomeSlashesOnlyAtTheDisk) {
  EXPECT_EQ(tee_seed_name_to_disk("\\bin\\game.exe"), "/bin/game.exe");
  EXPECT_EQ(tee_seed_name_to_disk("data\\a b\\c"), "data/a b/c");
  EXPECT_EQ(tee_disk_to_seed_name("data/a b/c"), "data\\a b\\c");
  EXPECT_EQ(tee_disk_to_seed_name(tee_seed_name_to_disk("x\\y\\z")), "x\\y\\z");
}

TEST(ProgramDir, ExecutableFolderOrTheHomeVariable) {
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
  std::string exe_dir = tee_get_program_dir();
  ASSERT_FALSE(exe_dir.empty());
  // The folder ends in "/" only when it is the root itself.
  EXPECT_EQ(exe_dir.back() == '/', exe_dir == "/");

  tovrek::test::TempDir home;
  setenv("TOVREK_HOME", (home.str() + "/").c_str(), 1);
  EXPECT_EQ(tee_get_program_dir(), exe_dir) << "cached until reset";
  tee_reset_program_dir();
  // The trailing slash given in TOVREK_HOME is dropped.
  EXPECT_EQ(tee_get_program_dir(), home.str());
  EXPECT_EQ(tee_program_path("log/x.log"), home.str() + "/log/x.log");

  // 1101 characters, over the 1024 limit.
  setenv("TOVREK_HOME", ("/" + std::string(1100, 'd')).c_str(), 1);
  tee_reset_program_dir();
  EXPECT_EQ(tee_get_program_dir(), "") << "1024 characters or more give none";
  EXPECT_EQ(tee_program_path("seed"), "");
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

}  // namespace
