// A shared game serves the swarm from the share thread: pings are answered with the free
// upload places, partner requests are accepted up to the limit, buffer-map and data
// requests are answered from the game's directory, and a finished download's partners are
// taken over once the game is shared.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/state_files.h"
#include "content/task_url.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "protocol/wire_format.h"
#include "runtime/tee_path.h"
#include "share/share_file_mng.h"
#include "share/share_game.h"
#include "support/manual_clock.h"
#include "swarm/data_path_fixture.h"

namespace tovrek::test {
namespace {

using namespace tovrek::test::datapath;

namespace fs = std::filesystem;
constexpr uint32_t kGameId = 91;
const uint32_t kPeerIp = 0x7F000002;
constexpr uint16_t kPeerPort = 7000;

struct NodeState : IShareNodeState {
  bool Registered() override { return registered; }
  bool registered = true;
  uint16_t ClientType() override { return 1; }
};

class ShareServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "game";
    content_ = Pattern(3000, 's');
    const std::vector<uint8_t> seed = MakeGameDir(dir_, {{"a.bin", content_}}, 4096, kGameId);
    WriteFile(dir_ / kSeedStateFile, std::string(seed.begin(), seed.end()));
    std::memcpy(url_.hash, seed.data() + seed.size() - 20, 20);
    url_.name = "shared";
    url_.game_id = kGameId;
    url_.total = content_.size();
    peer_.guid = GuidRecord{1, 2, 3, 4, kPeerIp, kPeerIp};
    peer_.pubUdpPort = peer_.priUdpPort = kPeerPort;
  }

  int Share() { return mng_.AddShareFile(BuildTaskUrl(url_).c_str(), dir_.c_str()); }

  void Deliver(tovrek::Ref<CPacketBase> packet) {
    NetPacketRecord record;
    record.type = packet->nType;
    record.packet = std::move(packet);
    mng_.HandleRecord(record, CInetAddr(kPeerIp, kPeerPort), 1);
  }

  uint32_t PingForCapacity(uint32_t seq) {
    node_.Clear();
    Deliver(tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, url_.hash, seq, 0, 20, peer_));
    auto pongs = node_.Sent<CPeerPingPongPacket>();
    EXPECT_EQ(pongs.size(), 1u);
    if (pongs.empty()) return ~0u;
    EXPECT_EQ(pongs[0]->nType, TEE_PEER_PONG);
    EXPECT_EQ(pongs[0]->nSeq, seq);
    return pongs[0]->nCapacity;
  }

  ManualClock clock_{5000};
  TempDir tmp_;
  RecordingNode node_;
  NodeState state_;
  CShareFileMng mng_{node_, state_, nullptr};
  fs::path dir_;
  std::string content_;
  TaskUrl url_;
  PeerRecord peer_{};
};

TEST_F(ShareServingTest, SharedGameAnswersPingIdentityBufferMapAndDataRequests) {
  ASSERT_EQ(Share(), 0);
  EXPECT_EQ(PingForCapacity(5), CShareFileMng::kUploadPartnerLimit);

  node_.Clear();
  Deliver(tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, url_.hash, peer_));
  auto acks = node_.Sent<CPeerPartnerIdentityAckPacket>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]->nCode, CPartnerManager::kAccepted);
  EXPECT_EQ(PingForCapacity(6), CShareFileMng::kUploadPartnerLimit - 1);

  node_.Clear();
  Deliver(tovrek::MakeRef<CBMReqPacket>(url_.hash, 0));
  auto maps = node_.Sent<CBMPacket>();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]->nWindow, 1u);
  EXPECT_EQ(maps[0]->Map.at(0), 0x80);

  node_.Clear();
  auto req = tovrek::MakeRef<CDataSlotReqPacket>(url_.hash, peer_.guid, 0);
  req->AddItem(0, 0);
  Deliver(req);
  std::string got;
  for (auto& p : node_.Sent<CDataPacket>()) got.append(p->Payload.begin(), p->Payload.end());
  EXPECT_EQ(got, content_);

  // A LAN block request gets the whole block in one raw packet, over TCP only.
  auto blockReq = tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, 0, MESSAGE_BLOCK_REQUEST, 0x201, url_.hash);
  blockReq->nParam1 = kGameId;
  blockReq->nParam2 = 0;
  node_.Clear();
  NetPacketRecord record;
  record.type = MESSAGE_BLOCK_REQUEST;
  record.packet = blockReq;
  CInetAddr tcp(kPeerIp, kPeerPort);
  tcp.SetTcp();
  mng_.HandleRecord(record, tcp, 0);
  auto raws = node_.Sent<CRawDataPacket>();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(std::string(raws[0]->Payload.begin(), raws[0]->Payload.end()), content_);
  node_.Clear();
  mng_.HandleRecord(record, CInetAddr(kPeerIp, kPeerPort), 1);
  EXPECT_TRUE(node_.Sent<CRawDataPacket>().empty());

  // Data packets are never taken into a shared game, and nothing of another game is served.
  CShareGame* game = mng_.GameFor(url_.hash);
  ASSERT_NE(game, nullptr);
  EXPECT_TRUE(game->Buffer().IsReadOnly());
  uint8_t other[20] = {9};
  node_.Clear();
  Deliver(tovrek::MakeRef<CBMReqPacket>(other, 0));
  EXPECT_TRUE(node_.Sent<CPacketBase>().empty());
}

TEST_F(ShareServingTest, FinishedDownloadsPartnersAreTakenOverOnceTheGameIsShared) {
  auto partnerAt = [&](uint32_t ip) {
    CPeerBase peer(CGuid(1, 2, 3, 4, ip, ip), 0, kPeerPort, 0, kPeerPort);
    std::vector<std::unique_ptr<CPeerPartner>> list;
    list.push_back(std::make_unique<CPeerPartner>(peer, CInetAddr(ip, kPeerPort), tee_get_tick_count()));
    return list;
  };
  // Handed over before the host shared the game: they wait.
  mng_.AdoptPartners(url_.hash, partnerAt(kPeerIp));
  mng_.MaintainGames();
  ASSERT_EQ(Share(), 0);
  mng_.MaintainGames();
  CShareGame* game = mng_.GameFor(url_.hash);
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->Partners().PartnerCount(), 1u);

  // Partners of a game that is not shared within the wait are dropped.
  uint8_t other[20] = {7};
  mng_.AdoptPartners(other, partnerAt(kPeerIp + 1));
  mng_.MaintainGames();
  EXPECT_EQ(mng_.PendingAdoptionCount(), 1u);
  clock_.Advance(CShareFileMng::kAdoptWaitMs + 1);
  mng_.MaintainGames();
  EXPECT_EQ(mng_.PendingAdoptionCount(), 0u);
}

TEST_F(ShareServingTest, NewShareIsAnnouncedAtOnceOnceRegistered) {
  node_.AddTracker(CInetAddr(0x7F000009, 7000));
  state_.registered = false;
  ASSERT_EQ(Share(), 0);
  mng_.MaintainGames();
  EXPECT_TRUE(node_.Sent<CSeedListPacket>().empty());
  state_.registered = true;
  mng_.MaintainGames();
  mng_.MaintainGames();
  EXPECT_EQ(node_.Sent<CSeedListPacket>().size(), 1u);
}

// Only a peer this node sent blocks of the game to can know one of them was bad, and one
// request starts a whole check: strangers, games not shared and repeats within the minute
// are ignored.
TEST_F(ShareServingTest, RepairRequestIsTakenOnlyFromAServedPeerAndOncePerMinute) {
  TempDir home;
  setenv("TOVREK_HOME", home.path().c_str(), 1);
  tee_reset_program_dir();
  ASSERT_EQ(Share(), 0);
  auto repair = [&](uint32_t ip, uint32_t gameId) {
    auto packet = tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, 1, MESSAGE_REPAIR_REQUEST, 0x100, url_.hash);
    packet->nParam1 = gameId;
    NetPacketRecord record;
    record.type = packet->nType;
    record.packet = std::move(packet);
    const size_t before = node_.events().size();
    mng_.HandleRecord(record, CInetAddr(ip, kPeerPort), 1);
    return node_.events().size() > before;
  };
  EXPECT_FALSE(repair(kPeerIp, kGameId)) << "no blocks were sent to anyone yet";

  auto req = tovrek::MakeRef<CDataSlotReqPacket>(url_.hash, peer_.guid, 0);
  req->AddItem(0, 0);
  Deliver(req);  // from kPeerIp

  const struct {
    uint32_t ip;
    uint32_t gameId;
    uint32_t advanceMs;
    bool taken;
  } cases[] = {
      {kPeerIp + 1, kGameId, 0, false},                            // a stranger
      {kPeerIp, kGameId + 1, 0, false},                            // a game not shared here
      {kPeerIp, kGameId, 0, true},                                 // the served peer
      {kPeerIp, kGameId, CShareFileMng::kRepairIntervalMs - 1, false},  // again within the minute
      {kPeerIp, kGameId, 1, true},                                 // after it
  };
  for (const auto& c : cases) {
    clock_.Advance(c.advanceMs);
    EXPECT_EQ(repair(c.ip, c.gameId), c.taken) << "ip " << c.ip << " game " << c.gameId;
  }
  EXPECT_EQ(ReadFile(home.path() / CShareFileMng::kRepairFileName), "91\n91\n");
  // The share manager's trace file has the share and the requests, taken or not.
  mng_.MaintainGames();
  std::string trace;
  for (const auto& e : fs::directory_iterator(home.path() / "log")) {
    if (e.path().filename().string().find("share_mng.txt") != std::string::npos) trace += ReadFile(e.path());
  }
  EXPECT_NE(trace.find("AddShareFile OK!"), std::string::npos) << trace;
  EXPECT_NE(trace.find("repair request from 127.0.0.2:7000 for game 91 taken"), std::string::npos) << trace;
  EXPECT_NE(trace.find("for game 91 ignored: no blocks of it were sent there"), std::string::npos) << trace;
  unsetenv("TOVREK_HOME");
  tee_reset_program_dir();
}

}  // namespace
}  // namespace tovrek::test
