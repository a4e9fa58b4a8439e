// Answering a buffer-map request: the window starts at the asked slot rounded down to 8,
// covers at most 10400 slots, carries exactly the bitmap's bytes of that window and never
// anything beyond the last block.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/state_files.h"
#include "support/manual_clock.h"
#include "swarm/data_path_fixture.h"

namespace tovrek::test {
namespace {

using namespace tovrek::test::datapath;

namespace fs = std::filesystem;
constexpr uint32_t kGameId = 79;
constexpr uint32_t kBlocks = 30000;

TEST(BufferMapAnswer, WindowIsRoundedCappedAndNeverPastTheBitmap) {
  TempDir tmp;
  RecordingNode node;
  const fs::path dir = tmp.path() / "game";
  fs::create_directories(dir);
  // 30000 blocks of 1 KiB; the content does not matter, only the count.
  const fs::path big = dir / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, uint64_t{kBlocks} * 1024);
  const std::vector<uint8_t> bytes = MakeGameDir(dir, {}, 1024, kGameId);
  SeedPtr seed = CSeedInfo::Create();
  ASSERT_EQ(seed->ParseSeed(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(seed->GetBlockCount(), kBlocks);
  // A bitmap with a pattern that tells the bytes apart.
  CBufferSnapshot saved;
  ASSERT_EQ(saved.Set(0, kBlocks, nullptr), 0);
  for (uint32_t s = 0; s < kBlocks; ++s) {
    if (s % 3 == 0 || s % 7 == 0) saved.SetBit(s);
  }
  ASSERT_EQ(SaveBitmapState(dir.string(), saved), 0);

  SwarmRig rig(node, dir.string(), kGameId);
  std::memcpy(rig.owner.hash, seed->SeedHash().data(), 20);
  ASSERT_EQ(rig.buffer.RestoreForShare(seed), 0);

  struct Case {
    uint32_t asked;
    bool answered;
    uint32_t first;
    uint32_t window;
  };
  const Case cases[] = {
      {10, true, 8, 10400},     {29000, true, 29000, 1000}, {29999, true, 29992, 8},
      {0, true, 0, 10400},      {kBlocks, false, 0, 0},     {kBlocks + 100, false, 0, 0},
      {0xFFFFFFFFu, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    node.Clear();
    CBMReqPacket req(rig.owner.hash, c.asked);
    EXPECT_EQ(rig.buffer.HandleBMReqPacket(req, CInetAddr(0x7F000002, 7000)), c.answered ? 0 : -1);
    auto answers = node.Sent<CBMPacket>();
    if (!c.answered) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    const CBMPacket& a = *answers[0];
    EXPECT_EQ(a.nFirstSlot, c.first);
    EXPECT_EQ(a.nWindow, c.window);
    ASSERT_EQ(a.Map.size(), (c.window + 7) / 8);  // 10400 slots: 1300 bytes
    EXPECT_TRUE(a.BodyValid());
    for (uint32_t s = c.first; s < c.first + c.window; ++s) {
      const uint32_t bit = s - c.first;
      const bool set = (a.Map[bit / 8] & (0x80u >> (bit % 8))) != 0;
      ASSERT_EQ(set, saved.TestBit(s)) << "slot " << s;
    }
  }
}

}  // namespace
}  // namespace tovrek::test
