// A getter that joins a swarm after another getter finished: both the first sharer and the
// finished getter (now sharing) are sources for it.
#include <gtest/gtest.h>

#include "swarm_harness.h"

namespace tovrek::test::swarm {
namespace {

constexpr uint32_t kBlockKb = 256;
constexpr uint64_t kBlock = kBlockKb * 1024;

// A getter that finished and stays sharing is a source like the first sharer: the getter
// after it takes blocks from both (each read blocks from its files while it downloaded).
TEST(SwarmDownload, GetterJoiningAfterAnotherFinishedDownloadsFromBoth) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteGame(game, {{"data/big.pak", 32u << 20}, {"readme.txt", 300}});
  const std::string url = SeedGame(game, 1202, kBlockKb);
  ASSERT_FALSE(url.empty());

  Node tracker, sharer, first, late;
  const std::string trackerAt = StartTracker(tracker, "127.0.0.105", 6);
  ASSERT_FALSE(trackerAt.empty()) << tracker.output();
  const std::string nameServer = StartSharer(sharer, game, "127.0.0.106", 7, trackerAt);
  ASSERT_FALSE(nameServer.empty()) << sharer.output();
  ASSERT_TRUE(StartGetter(first, url, dir / "first", "127.0.0.107", 8, trackerAt, nameServer, {"--keep-sharing"}));
  ASSERT_TRUE(first.WaitFor("SIGINT or SIGTERM stops", 120s)) << first.output();
  ASSERT_EQ(FirstDifference(game, dir / "first"), "");

  const ProcIo sharerBefore = ReadProcIo(sharer.pid()), firstBefore = ReadProcIo(first.pid());
  ASSERT_TRUE(StartGetter(late, url, dir / "late", "127.0.0.108", 9, trackerAt, nameServer));
  EXPECT_EQ(late.Wait(120s), 0) << late.output();
  EXPECT_EQ(FirstDifference(game, dir / "late"), "");
  const uint64_t fromSharer = ReadProcIo(sharer.pid()).rchar - sharerBefore.rchar;
  const uint64_t fromFirst = ReadProcIo(first.pid()).rchar - firstBefore.rchar;
  EXPECT_GE(fromSharer, 4 * kBlock) << "the first sharer served too little\n" << Tail(sharer.output());
  EXPECT_GE(fromFirst, 4 * kBlock) << "the getter that finished first served too little\n"
                                   << Tail(first.output()) << "\nthe late getter:\n" << Tail(late.output());
  EXPECT_EQ(first.Stop(), 0) << first.output();
  EXPECT_EQ(sharer.Stop(), 0) << sharer.output();
}

}  // namespace
}  // namespace tovrek::test::swarm
