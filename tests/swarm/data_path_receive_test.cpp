// Taking data packets in: only from partners, only into slots the scheduler holds, only
// with the size their index must have; a complete block is hashed before it is written,
// its bit follows the write, and a block that fails goes back to the scheduler.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/memory_block_store.h"
#include "protocol/member_packets.h"
#include "protocol/peer_record.h"
#include "support/gated_block_store.h"
#include "support/manual_clock.h"
#include "swarm/data_path_fixture.h"

namespace tovrek::test {
namespace {

using namespace tovrek::test::datapath;

namespace fs = std::filesystem;
constexpr uint32_t kGameId = 78;
constexpr uint32_t kBlock = 4096;
const uint32_t kPeerIp = 0x7F000002;
constexpr uint16_t kPeerPort = 7000;

class DataPathReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {{"a.bin", Pattern(2049, 'a')}, {"c.bin", Pattern(10240, 'c')}};
    const std::vector<uint8_t> seed = MakeGameDir(tmp_.path() / "src", files_, kBlock, kGameId);
    fs::create_directories(tmp_.path() / "dst");
    rig_ = std::make_unique<SwarmRig>(node_, (tmp_.path() / "dst").string(), kGameId);
    rig_->TakeSeed(seed);
    ASSERT_TRUE(rig_->buffer.IsInited());
    const CSeedInfo& info = *rig_->buffer.Seed();
    store_ = std::make_unique<CMemoryBlockStore>(rig_->buffer.Seed());
    rig_->buffer.SetBlockStore(store_.get());
    for (uint32_t blk = 0; blk < info.GetBlockCount(); ++blk) {
      ASSERT_FALSE(rig_->buffer.HasBlock(blk));
      std::string name;
      uint32_t len = 0, index = 0;
      ASSERT_EQ(info.GetBlkInfo(blk, &name, &len, &index), 0);
      blocks_.push_back(files_.at(name.substr(name.find_last_of('\\') + 1)).substr(size_t{index} * kBlock, len));
      if (len == 2049) odd_ = blk;
    }
    partner_ = rig_->AddPartner(kPeerIp, kPeerPort);
    partner_->BufferMap().Set(0, info.GetBlockCount(), nullptr);
    for (uint32_t blk = 0; blk < info.GetBlockCount(); ++blk) partner_->BufferMap().SetBit(blk);
  }

  tovrek::Ref<CDataPacket> Packet(uint32_t blk, uint32_t index, std::string payload) {
    return tovrek::MakeRef<CDataPacket>(rig_->owner.hash, blk, static_cast<uint16_t>(index),
                                        reinterpret_cast<const uint8_t*>(payload.data()),
                                        static_cast<uint16_t>(payload.size()));
  }
  std::string Piece(uint32_t blk, uint32_t index) const { return blocks_[blk].substr(size_t{index} * 1024, 1024); }
  int Feed(uint32_t blk, uint32_t index, std::string payload, uint32_t ip = kPeerIp) {
    return rig_->buffer.HandlePacket(Packet(blk, index, std::move(payload)), CInetAddr(ip, kPeerPort));
  }
  // Feeds every packet of block `blk`, the bytes possibly changed by `spoil`.
  void FeedBlock(uint32_t blk, bool spoil = false) {
    const uint32_t count = GameBufferManager::PacketCount(static_cast<uint32_t>(blocks_[blk].size()));
    for (uint32_t i = 0; i < count; ++i) {
      std::string piece = Piece(blk, i);
      if (spoil && i == 1) piece[0] ^= 0x55;
      EXPECT_EQ(Feed(blk, i, piece), 0) << "packet " << i;
    }
  }

  ManualClock clock_{5000};
  TempDir tmp_;
  RecordingNode node_;
  std::map<std::string, std::string> files_;
  // The store outlives the rig: its buffer manager flushes through it when it goes.
  std::unique_ptr<CMemoryBlockStore> store_;
  std::unique_ptr<SwarmRig> rig_;
  CPeerPartner* partner_ = nullptr;
  std::vector<std::string> blocks_;
  uint32_t odd_ = 0;
};

TEST_F(DataPathReceiveTest, CompleteBlockIsVerifiedWrittenThenMarked) {
  ASSERT_NE(rig_->scheduler.AddSlot(odd_, 2049), nullptr);
  FeedBlock(odd_);
  EXPECT_TRUE(rig_->buffer.HasBlock(odd_));
  EXPECT_EQ(store_->WriteCount(), 1u);
  EXPECT_EQ(rig_->scheduler.GetSlot(odd_), nullptr);
  RingBuffer out;
  ASSERT_EQ(rig_->buffer.ReadBlock(odd_, &out), 0);
  EXPECT_EQ(std::string(out.View()), blocks_[odd_]);
  EXPECT_EQ(rig_->buffer.Statistics().GetDownloaded(), 2049u);
  EXPECT_EQ(rig_->buffer.Statistics().GetFailed(), 0u);
  EXPECT_EQ(partner_->m_nTotalReceived, 2049u);
}

TEST_F(DataPathReceiveTest, RefusedPacketsLeaveTheSlotAsItWas) {
  ASSERT_NE(rig_->scheduler.AddSlot(odd_, 2049), nullptr);
  ASSERT_EQ(Feed(odd_, 0, Piece(odd_, 0)), 0);
  struct Case {
    const char* what;
    uint32_t blk;
    uint32_t index;
    std::string payload;
  };
  const Case cases[] = {
      {"duplicate", odd_, 0, Piece(odd_, 0)},
      {"last packet too long", odd_, 2, std::string(5, 'x')},
      {"packet too short", odd_, 1, std::string(1000, 'x')},
      {"index past the end", odd_, 3, std::string(1, 'x')},
      {"empty payload", odd_, 1, std::string()},
  };
  uint32_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Feed(c.blk, c.index, c.payload), -1);
    failed += static_cast<uint32_t>(c.payload.size());
    const CSlot* slot = rig_->scheduler.GetSlot(odd_);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetReceivedCount(), 1u);
    EXPECT_EQ(slot->GetState(), CSlot::kReceiving);
  }
  EXPECT_EQ(rig_->buffer.Statistics().GetFailed(), failed);
  // A block the scheduler did not ask for is not taken at all.
  const uint32_t other = odd_ == 0 ? 1 : 0;
  EXPECT_EQ(Feed(other, 0, Piece(other, 0)), -1);
  EXPECT_EQ(rig_->scheduler.GetSlot(other), nullptr);
  EXPECT_EQ(store_->WriteCount(), 0u);
}

TEST_F(DataPathReceiveTest, BlockWithWrongHashIsNotWrittenAndCanBeAskedForAgain) {
  ASSERT_NE(rig_->scheduler.AddSlot(odd_, 2049), nullptr);
  FeedBlock(odd_, /*spoil=*/true);
  EXPECT_FALSE(rig_->buffer.HasBlock(odd_));
  EXPECT_EQ(store_->WriteCount(), 0u);
  EXPECT_EQ(rig_->buffer.Statistics().GetFailed(), 2049u);
  EXPECT_EQ(rig_->buffer.Statistics().GetDownloaded(), 0u);
  // The sender's map no longer offers the block; the slot is free to be scheduled again.
  EXPECT_FALSE(partner_->BufferMap().TestBit(odd_));
  EXPECT_EQ(rig_->scheduler.GetSlot(odd_), nullptr);
  ASSERT_NE(rig_->scheduler.AddSlot(odd_, 2049), nullptr);
  FeedBlock(odd_);
  EXPECT_TRUE(rig_->buffer.HasBlock(odd_));
  EXPECT_EQ(rig_->buffer.Statistics().GetDownloaded(), 2049u);
}

TEST_F(DataPathReceiveTest, FailedWriteLeavesTheBitClearAndFreesTheSlot) {
  ASSERT_NE(rig_->scheduler.AddSlot(odd_, 2049), nullptr);
  store_->SetFailWrites(true);
  FeedBlock(odd_);
  EXPECT_FALSE(rig_->buffer.HasBlock(odd_));
  EXPECT_EQ(rig_->scheduler.GetSlot(odd_), nullptr);
  EXPECT_EQ(rig_->buffer.Statistics().GetFailed(), 2049u);
  // The partner did nothing wrong: its map keeps the block.
  EXPECT_TRUE(partner_->BufferMap().TestBit(odd_));
}

TEST_F(DataPathReceiveTest, DataFromNonPartnerIsDroppedAndItsMemberWoken) {
  const uint32_t stranger = 0x7F000009;
  // A member that went to the dead list (full, purged by a join answer).
  const CGuid id(1, 2, 3, 4, stranger, stranger);
  ASSERT_NE(rig_->members.AddMember(CPeerBase(id, 0, kPeerPort, 0, kPeerPort), 0, 0), nullptr);
  rig_->members.SetMemberState(id, 1);
  CPeerListPacket empty(TEE_PEER_MEMBER_ACK, rig_->owner.hash);
  rig_->members.PeerJoinACK(empty, false);
  ASSERT_TRUE(rig_->members.IsInDeadList(id));

  ASSERT_NE(rig_->scheduler.AddSlot(odd_, 2049), nullptr);
  EXPECT_EQ(Feed(odd_, 0, Piece(odd_, 0), stranger), -1);
  EXPECT_EQ(rig_->scheduler.GetSlot(odd_)->GetReceivedCount(), 0u);
  EXPECT_EQ(rig_->buffer.Statistics().GetFailed(), 1024u);
  EXPECT_FALSE(rig_->members.IsInDeadList(id));
}

// With disk threads the hash check and the write leave this thread: until the write is
// back the bit stays clear and the slot stays, complete and without provider, so the
// block is not asked for again while its provider may start the next one.
TEST_F(DataPathReceiveTest, WithDiskThreadsTheBitWaitsForTheWrite) {
  CDiskPool& disk = node_.Context().disk;
  ASSERT_EQ(disk.Start(2, nullptr), 0);
  GatedBlockStore gate(*store_);
  rig_->buffer.SetBlockStore(&gate);
  const uint32_t whole = odd_ == 0 ? 1 : 0;
  struct Case {
    uint32_t blk;
    bool spoiled;
  };
  for (const Case c : {Case{odd_, false}, Case{whole, true}}) {
    SCOPED_TRACE(c.spoiled ? "spoiled" : "intact");
    const uint32_t len = static_cast<uint32_t>(blocks_[c.blk].size());
    const uint64_t failedBefore = rig_->buffer.Statistics().GetFailed();
    gate.Shut();
    CSlot* slot = rig_->scheduler.AddSlot(c.blk, len);
    ASSERT_NE(slot, nullptr);
    slot->SetProvider(partner_->GetGuid());
    FeedBlock(c.blk, c.spoiled);
    slot = rig_->scheduler.GetSlot(c.blk);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->IsComplete());
    EXPECT_FALSE(slot->HasProvider());
    EXPECT_FALSE(rig_->buffer.HasBlock(c.blk));
    EXPECT_EQ(rig_->buffer.DiskJobsOutstanding(), 1u);
    gate.Open();
    for (int i = 0; i < 200 && rig_->buffer.DiskJobsOutstanding() > 0; ++i) disk.RunFinished(50);
    EXPECT_EQ(rig_->buffer.DiskJobsOutstanding(), 0u);
    EXPECT_EQ(rig_->scheduler.GetSlot(c.blk), nullptr);
    EXPECT_EQ(rig_->buffer.HasBlock(c.blk), !c.spoiled);
    EXPECT_EQ(partner_->BufferMap().TestBit(c.blk), !c.spoiled);
    EXPECT_EQ(rig_->buffer.Statistics().GetFailed() - failedBefore, c.spoiled ? len : 0u);
  }
  EXPECT_FALSE(gate.CalledOn(std::this_thread::get_id()));
  EXPECT_EQ(store_->WriteCount(), 1u);
  disk.Stop(1000);
  rig_->buffer.SetBlockStore(store_.get());
  RingBuffer out;
  ASSERT_EQ(rig_->buffer.ReadBlock(odd_, &out), 0);
  EXPECT_EQ(std::string(out.View()), blocks_[odd_]);
}

}  // namespace
}  // namespace tovrek::test
