// Nodes that ask on events and nodes that ask on the 200 ms tick serve each other: the
// bytes on the wire are the same, so a getter of one kind completes from a sharer of the
// other byte for byte, and the sharer never sees it keep more than two blocks open (it
// would ask again for a block whose upload cache the sharer had just replaced).
#include <gtest/gtest.h>

#include "swarm_harness.h"

namespace tovrek::test::swarm {
namespace {

constexpr uint32_t kBlockKb = 256;

// The tick scheduler comes with the block reads and writes on the node's own tasks, the
// pipelining one with the disk threads: each round crosses both pairs.
std::string SchedulerIni(const char* policy) {
  const bool tick = std::string(policy) == "tick";
  return std::string("[Swarm]\nScheduler=") + policy + "\n[Disk]\nThreads=" + (tick ? "0" : "2") + "\n";
}

TEST(SwarmInterop, PipelinedAndTickNodesCompleteFromEachOtherByteIdentical) {
  struct Case {
    const char* sharer;
    const char* getter;
  } cases[] = {{"tick", "pipeline"}, {"pipeline", "tick"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sharer ") + c.sharer + ", getter " + c.getter);
    TempDir dir;
    const fs::path game = dir / "Game";
    WriteGame(game, {{"data/main.pak", 9u << 20}, {"data/tail.bin", 300000}, {"readme.txt", 17}});
    const std::string url = SeedGame(game, 1301 + round, kBlockKb);
    ASSERT_FALSE(url.empty());
    // Each round on its own addresses: 127.0.0.120-122, then .124-126.
    auto at = [&](int k) { return "127.0.0." + std::to_string(120 + 4 * round + k); };
    Node tracker, sharer, getter;
    const std::string trackerAt = StartTracker(tracker, at(0), 0);
    ASSERT_FALSE(trackerAt.empty()) << tracker.output();
    sharer.Settings(SchedulerIni(c.sharer));
    const std::string nameServer = StartSharer(sharer, game, at(1), 1, trackerAt);
    ASSERT_FALSE(nameServer.empty()) << sharer.output();
    getter.Settings(SchedulerIni(c.getter));
    ASSERT_TRUE(StartGetter(getter, url, dir / "into", at(2), 2, trackerAt, nameServer));
    EXPECT_EQ(getter.Wait(90s), 0) << Tail(getter.output());
    EXPECT_EQ(FirstDifference(game, dir / "into"), "");
    EXPECT_EQ(sharer.Stop(), 0) << Tail(sharer.output());
    EXPECT_EQ(sharer.LogText().find("asked again after their upload cache was replaced"), std::string::npos);
    ++round;
  }
}

}  // namespace
}  // namespace tovrek::test::swarm
