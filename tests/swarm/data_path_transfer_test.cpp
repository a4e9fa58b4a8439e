// A whole game crosses from one rig to another in one process: the getter's scheduler asks,
// the sharer serves from its caches, the getter verifies and writes. Packets are carried
// by hand between the two stand-in nodes, a 200 ms scheduler tick at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "protocol/message_type.h"
#include "support/manual_clock.h"
#include "swarm/data_path_fixture.h"

namespace tovrek::test {
namespace {

using namespace tovrek::test::datapath;
namespace fs = std::filesystem;
constexpr uint32_t kGameId = 93;
const uint32_t kSharerIp = 0x7F000015;  // 127.0.0.21
const uint32_t kGetterIp = 0x7F000016;  // 127.0.0.22
constexpr uint16_t kPort = 7000;

// Hands every packet `from` sent to `to`'s buffer manager.
void Carry(RecordingNode& from, SwarmRig& to, uint32_t fromIp) {
  auto packets = from.Sent<CPacketBase>();
  from.Clear();
  for (auto& p : packets) to.buffer.HandlePacket(p, CInetAddr(fromIp, kPort));
}

TEST(DataPathTransfer, GameCrossesBetweenTwoRigsAndEveryBlockIsVerified) {
  ManualClock clock(10000);
  TempDir tmp;
  const std::map<std::string, std::string> files = {{"a.bin", Pattern(3 * 65536 + 7, 'a')},
                                                    {"b.bin", Pattern(5 * 65536, 'b')}};
  const std::vector<uint8_t> seed = MakeGameDir(tmp.path() / "src", files, 65536, kGameId);
  fs::create_directories(tmp.path() / "dst");

  RecordingNode sharerNode;
  RecordingNode getterNode;
  sharerNode.self.guid = SwarmRig::RecordOf(kSharerIp);
  getterNode.self.guid = SwarmRig::RecordOf(kGetterIp);
  sharerNode.Context().linkBandwidth.store(tovrek::node::LinkBandwidthFor(4));
  getterNode.Context().linkBandwidth.store(tovrek::node::LinkBandwidthFor(4));
  SwarmRig sharer(sharerNode, (tmp.path() / "src").string(), kGameId);
  SwarmRig getter(getterNode, (tmp.path() / "dst").string(), kGameId);
  sharer.TakeSeed(seed);
  getter.TakeSeed(seed);
  ASSERT_TRUE(sharer.buffer.IsFinished());
  ASSERT_FALSE(getter.buffer.IsFinished());
  const uint32_t count = getter.buffer.Seed()->GetBlockCount();

  // Partners of each other; the getter knows the sharer holds everything.
  sharer.AddPartner(kGetterIp, kPort);
  CPeerPartner* source = getter.AddPartner(kSharerIp, kPort);
  source->BufferMap().Set(0, count, nullptr);
  for (uint32_t b = 0; b < count; ++b) source->BufferMap().SetBit(b);
  source->SetNetRTT(10);

  int ticks = 0;
  for (; ticks < 500 && !getter.buffer.IsFinished(); ++ticks) {
    clock.Advance(200);
    getter.scheduler.Maintain();
    Carry(getterNode, sharer, kGetterIp);
    Carry(sharerNode, getter, kSharerIp);
  }
  ASSERT_TRUE(getter.buffer.IsFinished()) << "after " << ticks << " ticks";
  RecordProperty("ticks", ticks);
  for (uint32_t b = 0; b < count; ++b) {
    RingBuffer want, got;
    ASSERT_EQ(sharer.buffer.ReadBlock(b, &want), 0);
    ASSERT_EQ(getter.buffer.ReadBlock(b, &got), 0);
    ASSERT_EQ(want.View(), got.View()) << "block " << b;
  }
  EXPECT_EQ(getter.buffer.Statistics().GetFailed(), 0u);
  // Two new blocks per provider and tick is the scheduler's pace; the data path must keep
  // up with it on a lossless wire.
  EXPECT_LE(ticks, static_cast<int>((count + 1) / 2) + 1);
  EXPECT_EQ(sharer.buffer.Statistics().GetUploaded(), getter.buffer.GetTotalSize());
}

// Like Carry, but drops every `nth` data packet on the way.
void CarryLossy(RecordingNode& from, SwarmRig& to, uint32_t fromIp, uint32_t nth, uint32_t* counter) {
  auto packets = from.Sent<CPacketBase>();
  from.Clear();
  for (auto& p : packets) {
    if (p->nType == TEE_PEER_DATA_MSG && ++*counter % nth == 0) continue;
    to.buffer.HandlePacket(p, CInetAddr(fromIp, kPort));
  }
}

TEST(DataPathTransfer, PipelinedGetterRecoversLossesAndNeverAsksForAThirdBlock) {
  ManualClock clock(10000);
  TempDir tmp;
  const std::map<std::string, std::string> files = {{"a.bin", Pattern(9 * 65536 + 300, 'a')},
                                                    {"b.bin", Pattern(6 * 65536, 'b')}};
  const std::vector<uint8_t> seed = MakeGameDir(tmp.path() / "src", files, 65536, kGameId);
  fs::create_directories(tmp.path() / "dst");
  RecordingNode sharerNode;
  RecordingNode getterNode;
  sharerNode.self.guid = SwarmRig::RecordOf(kSharerIp);
  getterNode.self.guid = SwarmRig::RecordOf(kGetterIp);
  SwarmRig sharer(sharerNode, (tmp.path() / "src").string(), kGameId);
  SwarmRig getter(getterNode, (tmp.path() / "dst").string(), kGameId);
  // The getter pipelines; the sharer is a node of the default client type, which serves a
  // partner on its own network at the link's rate.
  getterNode.Context().swarm.pipeline.store(true);
  sharer.TakeSeed(seed);
  getter.TakeSeed(seed);
  const uint32_t count = getter.buffer.Seed()->GetBlockCount();
  sharer.AddPartner(kGetterIp, kPort);
  CPeerPartner* source = getter.AddPartner(kSharerIp, kPort);
  source->BufferMap().Set(0, count, nullptr);
  for (uint32_t b = 0; b < count; ++b) source->BufferMap().SetBit(b);
  source->SetNetRTT(1);

  std::set<uint32_t> outstanding;  // blocks asked of the sharer and not yet complete
  size_t most = 0;
  uint32_t carried = 0;
  int rounds = 0;
  for (; rounds < 2000 && !getter.buffer.IsFinished(); ++rounds) {
    clock.Advance(CScheduler::kPipeTickMs);
    getter.scheduler.Maintain();
    for (auto& req : getterNode.Sent<CDataPktReqPacket>()) {
      for (const auto& item : req->Items()) outstanding.insert(item.nSlot);
    }
    std::erase_if(outstanding, [&](uint32_t b) { return getter.buffer.HasBlock(b); });
    most = std::max(most, outstanding.size());
    Carry(getterNode, sharer, kGetterIp);
    CarryLossy(sharerNode, getter, kSharerIp, 37, &carried);
  }
  ASSERT_TRUE(getter.buffer.IsFinished()) << "after " << rounds << " rounds";
  EXPECT_LE(most, 2u);
  for (uint32_t b = 0; b < count; ++b) {
    RingBuffer want, got;
    ASSERT_EQ(sharer.buffer.ReadBlock(b, &want), 0);
    ASSERT_EQ(getter.buffer.ReadBlock(b, &got), 0);
    ASSERT_EQ(want.View(), got.View()) << "block " << b;
  }
  EXPECT_GT(source->PipeState().lostPackets, 0u);
  // Losses are found by the packets after them, not by a timeout: no stall was needed.
  EXPECT_LT(rounds, static_cast<int>(count) * 4);
}

}  // namespace
}  // namespace tovrek::test
