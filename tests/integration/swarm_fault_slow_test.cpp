// Downloads that meet trouble, with real processes on loopback: a getter killed with
// SIGKILL in the middle, and a sharer whose file went bad after it was seeded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "swarm_harness.h"

namespace tovrek::test::swarm {
namespace {

constexpr uint32_t kBlockKb = 256;
constexpr uint64_t kBlock = kBlockKb * 1024;

// Killed without warning, the getter keeps the blocks it had verified and written: after
// the restart it reports them at once and writes (so downloads) only what was missing.
TEST(SwarmFault, GetterKilledMidDownloadResumesWithoutFetchingVerifiedBlocksAgain) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteGame(game, {{"data/big.pak", 64u << 20}, {"empty.bin", 0}, {"x/y/z/small.txt", 777}});
  const std::string url = SeedGame(game, 1301, kBlockKb);
  ASSERT_FALSE(url.empty());

  Node tracker, sharer, getter;
  const std::string trackerAt = StartTracker(tracker, "127.0.0.110", 10);
  ASSERT_FALSE(trackerAt.empty()) << tracker.output();
  const std::string nameServer = StartSharer(sharer, game, "127.0.0.111", 11, trackerAt);
  ASSERT_FALSE(nameServer.empty()) << sharer.output();
  const fs::path into = dir / "into";
  ASSERT_TRUE(StartGetter(getter, url, into, "127.0.0.112", 12, trackerAt, nameServer, {"--keep-sharing"}));

  uint64_t total = 0;
  ASSERT_TRUE(PollUntil(
      [&] {
        const int64_t have = LastProgress(getter.output(), &total);
        return total > 0 && have >= static_cast<int64_t>(total / 4);
      },
      90s))
      << getter.output();
  ASSERT_EQ(getter.Stop(SIGKILL), 128 + SIGKILL);
  const size_t mark = getter.output().size();

  ASSERT_TRUE(getter.Restart());
  ASSERT_TRUE(getter.WaitFor("SIGINT or SIGTERM stops", 120s)) << getter.output().substr(mark);
  const ProcIo io = ReadProcIo(getter.pid());
  const std::string after = getter.output().substr(mark);
  // The first figures after the restart that know the game's size are what the folder
  // still held, verified.
  int64_t kept = -1;
  static const std::regex progress("progress .*\\((\\d+) of (\\d+) bytes\\)");
  for (std::sregex_iterator it(after.begin(), after.end(), progress), end; it != end && kept < 0; ++it) {
    if (std::stoull((*it)[2]) == total) kept = std::stoll((*it)[1]);
  }
  ASSERT_GT(kept, 0) << "nothing survived the kill\n" << after;
  const uint64_t missing = total - static_cast<uint64_t>(kept);
  // Each downloaded block is written once; a few state and log writes come on top.
  EXPECT_LE(io.wchar, missing + 2 * kBlock) << "restored " << kept << " of " << total << " bytes";
  EXPECT_GE(io.wchar, missing) << "restored " << kept << " of " << total << " bytes";
  EXPECT_EQ(FirstDifference(game, into), "");
  EXPECT_EQ(getter.Stop(), 0) << after;
  EXPECT_EQ(sharer.Stop(), 0) << sharer.output();
}

// One sharer's file had every other block overwritten after seeding (its length and time
// kept, so it still passes as complete). Alone, it can only complete the getter's
// undamaged blocks; once an intact sharer joins, the damaged ones come from there and the
// result is the game exactly.
TEST(SwarmFault, BlocksDamagedAtOneSharerAreRefusedAndComeFromAnother) {
  TempDir dir;
  const fs::path game = dir / "Game";
  constexpr uint64_t kBlocks = 32;
  WriteGame(game, {{"data/big.pak", kBlocks * kBlock}});
  const std::string url = SeedGame(game, 1302, kBlockKb);
  ASSERT_FALSE(url.empty());
  const fs::path bad = dir / "Bad";
  fs::copy(game, bad, fs::copy_options::recursive);
  {
    const fs::path file = bad / "data/big.pak";
    const auto stamp = fs::last_write_time(game / "data/big.pak");
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(4096, '\x5A');
    for (uint64_t b = 0; b < kBlocks; b += 2) {
      ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(b * kBlock + 1000)), 4096);
    }
    close(fd);
    fs::last_write_time(file, stamp);
  }

  Node tracker, damaged, intact, getter;
  const std::string trackerAt = StartTracker(tracker, "127.0.0.113", 13);
  ASSERT_FALSE(trackerAt.empty()) << tracker.output();
  const std::string nameServer = StartSharer(damaged, bad, "127.0.0.114", 14, trackerAt);
  ASSERT_FALSE(nameServer.empty()) << damaged.output();
  const ProcIo damagedBefore = ReadProcIo(damaged.pid());
  const fs::path into = dir / "into";
  ASSERT_TRUE(StartGetter(getter, url, into, "127.0.0.115", 15, trackerAt, nameServer));

  // The damaged sharer serves both kinds of block (any run of three holds a damaged one);
  // only the good half can complete.
  ASSERT_TRUE(PollUntil(
      [&] {
        return LastProgress(getter.output()) >= static_cast<int64_t>(2 * kBlock) &&
               ReadProcIo(damaged.pid()).rchar - damagedBefore.rchar >= 6 * kBlock;
      },
      60s))
      << getter.output();
  EXPECT_LE(LastProgress(getter.output()), static_cast<int64_t>(kBlocks / 2 * kBlock))
      << "a damaged block was taken as good";

  ASSERT_FALSE(StartSharer(intact, game, "127.0.0.116", 16, trackerAt).empty()) << intact.output();
  EXPECT_EQ(getter.Wait(90s), 0) << getter.output();
  EXPECT_EQ(FirstDifference(game, into), "");
  EXPECT_EQ(intact.Stop(), 0) << intact.output();
  EXPECT_EQ(damaged.Stop(), 0) << damaged.output();
}

}  // namespace
}  // namespace tovrek::test::swarm
