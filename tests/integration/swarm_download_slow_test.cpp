// Whole downloads through a swarm of real processes: a tracker, sharers and getters, each
// on its own loopback address. What lands in a getter's folder must be byte for byte the
// sharer's game, whatever the file sizes do at block edges.
#include <gtest/gtest.h>

#include "swarm_harness.h"

namespace tovrek::test::swarm {
namespace {

constexpr uint32_t kBlockKb = 256;
constexpr uint64_t kBlock = kBlockKb * 1024;

// Sizes at the block rule's edges: a tail shorter than a third of a block rides in the
// file's last block, one of exactly a third gets a block of its own.
std::vector<GameFile> EdgeGame(uint64_t bigBytes) {
  return {
      {"empty.bin", 0},
      {"one.bin", 1},
      {"exact_block.bin", kBlock},
      {"tail_third.bin", 2 * kBlock + kBlock / 3},
      {"tail_under_third.bin", kBlock + kBlock / 3 - 1},
      {"tail_over_third.bin", kBlock + kBlock / 3 + 1},
      {"only_third.bin", kBlock / 3},
      {"a/b/c/d/e/f/g/h/i/j/deep.dat", 5000},
      {"data/big.pak", bigBytes},
  };
}

TEST(SwarmDownload, OneSharerAndThreeGettersEachEndWithEveryFileByteIdentical) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteGame(game, EdgeGame(24u << 20));
  const std::string url = SeedGame(game, 1201, kBlockKb);
  ASSERT_FALSE(url.empty());

  Node tracker, sharer;
  const std::string trackerAt = StartTracker(tracker, "127.0.0.100", 0);
  ASSERT_FALSE(trackerAt.empty()) << tracker.output();
  const std::string nameServer = StartSharer(sharer, game, "127.0.0.101", 1, trackerAt);
  ASSERT_FALSE(nameServer.empty()) << sharer.output();

  Node getters[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(StartGetter(getters[i], url, dir / ("into" + std::to_string(i)), "127.0.0." + std::to_string(102 + i),
                            2 + i, trackerAt, nameServer));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("getter " + std::to_string(i));
    EXPECT_EQ(getters[i].Wait(120s), 0) << getters[i].output();
    EXPECT_NE(getters[i].output().find("state DOWNLOAD_ED"), std::string::npos);
    EXPECT_EQ(FirstDifference(game, dir / ("into" + std::to_string(i))), "");
  }
  EXPECT_EQ(sharer.Stop(), 0) << sharer.output();
}

}  // namespace
}  // namespace tovrek::test::swarm
