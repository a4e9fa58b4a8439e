// Serving partners: blocks go out in packets of at most 1024 bytes, only from the
// requester's two caches (replaced no faster than the pacing delay), within the upload
// budget, and no request, however it is made, reads or sends outside the game.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "buffer/bt_blk_cache.h"
#include "node/engine_counters.h"
#include "node/speed_limiter.h"
#include "support/gated_block_store.h"
#include "support/manual_clock.h"
#include "swarm/data_path_fixture.h"

namespace tovrek::test {
namespace {

using namespace tovrek::test::datapath;

namespace fs = std::filesystem;
constexpr uint32_t kGameId = 77;
constexpr uint32_t kBlock = 4096;
const uint32_t kPeerIp = 0x7F000002;  // 127.0.0.2
constexpr uint16_t kPeerPort = 7000;

class DataPathServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a.bin is one block of 2049 bytes, b.bin one of 2048, c.bin three (4096, 4096, 2048).
    files_ = {{"a.bin", Pattern(2049, 'a')}, {"b.bin", Pattern(2048, 'b')}, {"c.bin", Pattern(10240, 'c')}};
    seed_ = MakeGameDir(tmp_.path() / "game", files_, kBlock, kGameId);
    rig_ = std::make_unique<SwarmRig>(node_, (tmp_.path() / "game").string(), kGameId);
    rig_->TakeSeed(seed_);
    ASSERT_TRUE(rig_->buffer.IsFinished());
    partner_ = rig_->AddPartner(kPeerIp, kPeerPort);
    const CSeedInfo& seed = *rig_->buffer.Seed();
    for (uint32_t blk = 0; blk < seed.GetBlockCount(); ++blk) {
      std::string name;
      uint32_t len = 0, index = 0;
      ASSERT_EQ(seed.GetBlkInfo(blk, &name, &len, &index), 0);
      const std::string file = name.substr(name.find_last_of('\\') + 1);
      blocks_.push_back(files_.at(file).substr(size_t{index} * kBlock, len));
    }
  }

  uint32_t BlockOfLength(uint32_t len) const {
    for (uint32_t b = 0; b < blocks_.size(); ++b) {
      if (blocks_[b].size() == len) return b;
    }
    ADD_FAILURE() << "no block of " << len;
    return 0;
  }

  int RequestSlots(uint32_t base, const std::vector<uint16_t>& offsets, uint32_t ip = kPeerIp) {
    auto req = tovrek::MakeRef<CDataSlotReqPacket>(rig_->owner.hash, SwarmRig::RecordOf(ip), base);
    for (uint16_t o : offsets) req->AddItem(o, 0);
    return rig_->buffer.HandlePacket(req, CInetAddr(ip, kPeerPort));
  }

  int RequestRanges(uint32_t slot, const std::vector<uint16_t>& ranges) {
    auto req = tovrek::MakeRef<CDataPktReqPacket>(rig_->owner.hash, SwarmRig::RecordOf(kPeerIp));
    EXPECT_EQ(req->AddItem(slot, 0, ranges), 0);
    return rig_->buffer.HandlePacket(req, CInetAddr(kPeerIp, kPeerPort));
  }

  // The data packets sent since the last call, as (slot, index, size).
  std::vector<std::tuple<uint32_t, uint32_t, size_t>> Sent() {
    std::vector<std::tuple<uint32_t, uint32_t, size_t>> out;
    for (auto& p : node_.Sent<CDataPacket>()) out.emplace_back(p->nSlot, p->nIndex, p->Payload.size());
    node_.Clear();
    return out;
  }

  ManualClock clock_{5000};
  TempDir tmp_;
  RecordingNode node_;
  std::map<std::string, std::string> files_;
  std::vector<uint8_t> seed_;
  std::unique_ptr<SwarmRig> rig_;
  CPeerPartner* partner_ = nullptr;
  std::vector<std::string> blocks_;
};

TEST(PacketMath, PacketCountAndSizesOfBlockLengths) {
  struct Case {
    uint32_t len;
    uint32_t count;
    uint32_t last;
  };
  for (const Case& c : {Case{2048, 2, 1024}, Case{2049, 3, 1}, Case{1024, 1, 1024}, Case{1, 1, 1}, Case{0, 0, 0},
                        Case{4 * 1024 * 1024 + 5, 4097, 5}}) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(GameBufferManager::PacketCount(c.len), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(GameBufferManager::PacketSize(c.len, c.count - 1), c.last);
    if (c.count > 1) {
      EXPECT_EQ(GameBufferManager::PacketSize(c.len, 0), 1024u);
    }
    EXPECT_EQ(GameBufferManager::PacketSize(c.len, c.count), 0u);
  }
}

TEST_F(DataPathServeTest, WholeBlocksGoOutInPacketsOfAtMost1024Bytes) {
  const uint32_t odd = BlockOfLength(2049);
  const uint32_t even = BlockOfLength(2048);
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(odd), static_cast<uint16_t>(even)}), 0);
  auto packets = node_.Sent<CDataPacket>();
  ASSERT_EQ(packets.size(), 5u);
  std::map<uint32_t, std::string> rebuilt;
  for (auto& p : packets) {
    EXPECT_LE(p->Payload.size(), 1024u);
    EXPECT_EQ(p->nCount, p->nSlot == odd ? 3 : 2);
    rebuilt[p->nSlot].append(p->Payload.begin(), p->Payload.end());
  }
  EXPECT_EQ(packets[2]->Payload.size(), 1u);  // the last of the 2049-byte block
  EXPECT_EQ(rebuilt[odd], blocks_[odd]);
  EXPECT_EQ(rebuilt[even], blocks_[even]);
  EXPECT_EQ(rig_->buffer.Statistics().GetUploaded(), 2049u + 2048u);
  EXPECT_EQ(partner_->m_nTotalSent, 2049u + 2048u);
}

TEST_F(DataPathServeTest, HostileRequestsStayInsideTheGame) {
  const uint32_t count = rig_->buffer.Seed()->GetBlockCount();
  const uint32_t three = BlockOfLength(4096);  // c.bin's first block: 4 packets
  // Slots past the end, and a base whose offsets wrap round 2^32.
  EXPECT_EQ(RequestSlots(count, {0, 1, 100}), 0);
  EXPECT_EQ(RequestSlots(0xFFFFFFF0u, {0x20, 0xFFFF}), 0);
  EXPECT_TRUE(Sent().empty());
  // Ranges past the packet count, reversed, and repeated: each real index once.
  ASSERT_EQ(RequestRanges(three, {2, 60000, 3, 1, 0, 4, 0, 4}), 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  std::set<uint32_t> indexes;
  for (auto& [slot, index, size] : sent) indexes.insert(index);
  EXPECT_EQ(indexes, (std::set<uint32_t>{0, 1, 2, 3}));
  // Ten thousand overlapping ranges: still each index once.
  std::vector<uint16_t> overlapping;
  for (int i = 0; i < 10000; ++i) overlapping.insert(overlapping.end(), {0, 3});
  ASSERT_EQ(RequestRanges(three, overlapping), 0);
  EXPECT_EQ(Sent().size(), 3u);
  // A slot number outside the game in a range request.
  EXPECT_EQ(RequestRanges(count + 5, {0, 4}), 0);
  EXPECT_TRUE(Sent().empty());
  // A request from an address and identifier that is no partner is refused.
  EXPECT_EQ(RequestSlots(0, {0}, 0x7F000009), -1);
  EXPECT_TRUE(Sent().empty());
  // A flood of items is cut to what one request may cost (fast link: no pacing).
  node_.Context().linkBandwidth.store(tovrek::node::LinkBandwidthFor(4));
  std::vector<uint16_t> many(5000, static_cast<uint16_t>(three));
  ASSERT_EQ(RequestSlots(0, many), 0);
  EXPECT_EQ(Sent().size(), GameBufferManager::kMaxItemsPerRequest * 4);
}

TEST_F(DataPathServeTest, RequestsAreServedFromTheCachesWhichAreReplacedNoFasterThanPacing) {
  // Pacing by the client type; a partner on this machine's own network is looked at below.
  node_.Context().swarm.lanAtLinkRate.store(false);
  const uint32_t a = BlockOfLength(2049);
  const uint32_t b = BlockOfLength(2048);
  const uint32_t c = BlockOfLength(4096);
  const uint32_t before = TotalBlockCacheBytes();
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(a)}), 0);
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(b)}), 0);
  EXPECT_EQ(Sent().size(), 5u);
  ASSERT_TRUE(partner_->Cache(CPeerPartner::kCacheA) && partner_->Cache(CPeerPartner::kCacheB));
  EXPECT_GE(TotalBlockCacheBytes(), before + 2048 + 2049);

  // What goes out comes from the cache, not from the disk read at the time of the request.
  {
    std::fstream f(tmp_.path() / "game" / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.write("XXXX", 4);
  }
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(a)}), 0);
  auto again = node_.Sent<CDataPacket>();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(std::string(again[0]->Payload.begin(), again[0]->Payload.end()), blocks_[a].substr(0, 1024));
  node_.Clear();

  // A third block needs a cache back: the pacing delay of a 2 KiB block at a 32nd of
  // 4 MiB/s is 15 ms.
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(c)}), 0);
  EXPECT_TRUE(Sent().empty());
  clock_.Advance(16);
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(c)}), 0);
  EXPECT_EQ(Sent().size(), 4u);

  // A partner on this machine's own network takes blocks at the LAN's rate whatever the
  // client type; asking back at once for the block whose cache just went counts as a
  // recall (a requester that keeps more than two blocks open).
  node_.Context().swarm.lanAtLinkRate.store(true);
  ASSERT_TRUE(partner_->m_bLan);
  EXPECT_EQ(partner_->m_nCacheRecalls, 0u);
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(b)}), 0);  // c replaced b's cache
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(partner_->m_nCacheRecalls, 1u);
  EXPECT_EQ(node_.Context().counters.cacheRecalls.load(), 1u);

  // A server-class link replaces at once.
  node_.Context().linkBandwidth.store(tovrek::node::LinkBandwidthFor(5));
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(a)}), 0);
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(b)}), 0);
  EXPECT_EQ(Sent().size(), 5u);

  // Caches go with their partner, and so do their bytes in the counter.
  rig_->partners.ReleasePartners();
  EXPECT_EQ(TotalBlockCacheBytes(), before);
}

// With disk threads, a block not in the partner's caches is read there and the request is
// answered when it is in: a game whose disk hangs holds up neither the thread that serves
// nor the partners of another game.
TEST_F(DataPathServeTest, HungDiskOfOneGameDelaysNoOtherGame) {
  CDiskPool& disk = node_.Context().disk;
  ASSERT_EQ(disk.Start(2, nullptr), 0);
  GatedBlockStore hung(rig_->buffer.FileSystem());
  rig_->buffer.SetBlockStore(&hung);
  hung.Shut();
  const uint32_t otherId = kGameId + 1;
  const auto otherSeed = MakeGameDir(tmp_.path() / "other", {{"x.bin", Pattern(3000, 'x')}}, kBlock, otherId);
  auto other = std::make_unique<SwarmRig>(node_, (tmp_.path() / "other").string(), otherId);
  other->TakeSeed(otherSeed);
  ASSERT_TRUE(other->buffer.IsFinished());
  const uint32_t otherIp = kPeerIp + 1;
  other->AddPartner(otherIp, kPeerPort);
  auto waitForPackets = [&] {
    for (int i = 0; i < 200 && node_.Sent<CDataPacket>().empty(); ++i) disk.RunFinished(50);
    return Sent();
  };

  const uint32_t odd = BlockOfLength(2049);
  ASSERT_EQ(RequestSlots(0, {static_cast<uint16_t>(odd)}), 0);
  ASSERT_EQ(RequestRanges(odd, {1, 3}), 0);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(rig_->buffer.DiskJobsOutstanding(), 1u);

  auto req = tovrek::MakeRef<CDataSlotReqPacket>(other->owner.hash, SwarmRig::RecordOf(otherIp), 0);
  req->AddItem(0, 0);
  ASSERT_EQ(other->buffer.HandlePacket(req, CInetAddr(otherIp, kPeerPort)), 0);
  EXPECT_EQ(waitForPackets().size(), 3u);  // 3000 bytes
  EXPECT_EQ(rig_->buffer.DiskJobsOutstanding(), 1u);

  hung.Open();
  // The whole block, then packets 1 and 2 again for the range request that waited too.
  EXPECT_EQ(waitForPackets().size(), 3u + 2u);
  EXPECT_EQ(rig_->buffer.DiskJobsOutstanding(), 0u);
  EXPECT_NE(GameBufferManager::CacheHolding(partner_, odd), nullptr);
  EXPECT_FALSE(hung.CalledOn(std::this_thread::get_id()));
  disk.Stop(1000);
  rig_->buffer.SetBlockStore(nullptr);
}

TEST_F(DataPathServeTest, UploadLimitCapsWhatIsSentPerTick) {
  node_.Context().linkBandwidth.store(tovrek::node::LinkBandwidthFor(4));
  CSpeedLimiter& limiter = node_.SpeedLimiter();
  limiter.SetSpeedLimit(0, 5 * 2048);  // 2048 bytes per 200 ms tick
  limiter.OnTick();
  const uint16_t c = static_cast<uint16_t>(BlockOfLength(4096));
  ASSERT_EQ(RequestSlots(0, {c, static_cast<uint16_t>(c + 1)}), 0);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(limiter.GetUploadBudget(), 0u);
  // Nothing more until the next tick.
  ASSERT_EQ(RequestSlots(0, {c}), 0);
  EXPECT_TRUE(Sent().empty());
  limiter.OnTick();
  ASSERT_EQ(RequestSlots(0, {c}), 0);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(rig_->buffer.Statistics().GetUploaded(), 4096u);
  // Without a limit everything goes and nothing is charged.
  limiter.SetSpeedLimit(0, 0);
  ASSERT_EQ(RequestSlots(0, {c}), 0);
  EXPECT_EQ(Sent().size(), 4u);
}

}  // namespace
}  // namespace tovrek::test
