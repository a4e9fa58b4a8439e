// The node and tracker factories: which class each code builds (exactly the listed codes,
// nothing else), and every golden packet restored through its factory and written again.
#include <gtest/gtest.h>

#include <map>
#include <typeindex>

#include "golden_packets.h"
#include "protocol/packet_factory.h"

namespace {

using golden::Bytes;
using golden::Rows;
using golden::Wire;
using tovrek::Ref;

std::map<uint16_t, std::type_index> NodeCodes() {
  std::map<uint16_t, std::type_index> m = {
      {TEE_PEER_REG_ACK, typeid(CRegAckPacket)},
      {TEE_PEER_JOIN_ACK, typeid(CPeerListPacket)},
      {TEE_PEER_MEMBER_ACK, typeid(CPeerListPacket)},
      {TEE_PEER_REPORT_SEEPD, typeid(CPeerSpeedPacket)},
      {MESSAGE_TASK_SPEED, typeid(CPeerSpeedPacket)},
      {TEE_PEER_DATA_REQ_SLOT, typeid(CDataSlotReqPacket)},
      {TEE_PEER_DATA_REQ_PKT, typeid(CDataPktReqPacket)},
      {TEE_PEER_DATA_MSG, typeid(CDataPacket)},
      {TEE_PEER_BUFF_BM_REQ, typeid(CBMReqPacket)},
      {TEE_PEER_BUFF_BM, typeid(CBMPacket)},
      {MESSAGE_SEED_REQUEST, typeid(CSeedPacketReq)},
      {STORAGE_REQUEST_SEED, typeid(CSeedPacketReq)},
      {MESSAGE_DEPLOY_REQUEST, typeid(CDeployReqPacket)},
      {MESSAGE_SYNC_TO, typeid(CSyncToPacket)},
      {MESSAGE_SYNC_TO_SPEED, typeid(CSyncToSpeedPacket)},
      {MESSAGE_BLOCK_REQUEST_ALL, typeid(CRawDataPacket)},
      {TEE_PEER_PING, typeid(CPeerPingPongPacket)},
      {TEE_PEER_PONG, typeid(CPeerPingPongPacket)},
      {TEE_PEER_GOSSIP, typeid(CPeerGossipPacket)},
      {TEE_PEER_MEMBER_REQ, typeid(CPeerRequestPacket)},
      {TEE_PEER_IDENTITY_REQ, typeid(CPeerRequestPacket)},
      {TEE_PEER_IDENTITY_ACK, typeid(CPeerPartnerIdentityAckPacket)},
      {TEE_PEER_PARTNER_CANCLE, typeid(CReqBasePacket)},
      {TEE_NAT_TRANS_CMD, typeid(CNatTransCmdPkt)},
  };
  for (uint16_t headerOnly : {0x1363, 0x1367, 0x1369, 0x136B, 0x136E, 0x136F, 0x1371, 0x1372, 0x1373, 0x1374, 0x1376,
                              0x137A}) {
    m.emplace(headerOnly, typeid(CPacketBase));
  }
  return m;
}

std::map<uint16_t, std::type_index> TrackerCodes() {
  return {
      {TEE_PEER_REG_REQ, typeid(CRegPacket)},
      {TEE_TRACKER_REG_ACK, typeid(CRegAckPacket)},
      {TEE_PEER_JOIN_REQ, typeid(CPeerJoinGamePacket)},
      {TEE_PEER_JOIN_LEFT_REQ, typeid(CPeerJoinGamePacket)},
      {TEE_PEER_JOIN_RIGHT_REQ, typeid(CPeerJoinGamePacket)},
      {TEE_PEER_ALIVE_MSG, typeid(CPeerKeepAlivePacket)},
      {TEE_PEER_LEAVE_REQ, typeid(CPeerRequestPacket)},
      {TEE_PEER_REPORT_SEEPD, typeid(CPeerSpeedPacket)},
      {TEE_NAT_TRANS_REQ, typeid(CNatTransReqPkt)},
      {STORAGE_NETBAR_FINISHEDGAME_LIST, typeid(CSeedListPacket)},
      // From lower trackers, which register here and report alive.
      {TEE_TRACKER_REG_REQ, typeid(CRegPacket)},
      {TEE_TRACKER_KEEPALIVE, typeid(CTrackerAlivePacket)},
  };
}

TEST(FactoryRoundTripTest, EachFactoryMapsExactlyItsCodes) {
  ASSERT_TRUE(CPacketFactory::CatalogueComplete());
  const struct {
    const char* name;
    const CPacketFactory& factory;
    std::map<uint16_t, std::type_index> codes;
  } tables[] = {{"node", CPacketFactory::Node(), NodeCodes()}, {"tracker", CPacketFactory::Tracker(), TrackerCodes()}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
      auto want = t.codes.find(static_cast<uint16_t>(code));
      Ref<CPacketBase> p = t.factory.Create(static_cast<uint16_t>(code));
      if (want == t.codes.end()) {
        EXPECT_FALSE(p) << std::hex << code;
        continue;
      }
      ASSERT_TRUE(p) << std::hex << code;
      const CPacketBase& made = *p;
      EXPECT_EQ(std::type_index(typeid(made)), want->second) << std::hex << code;
      EXPECT_EQ(p->RefCount(), 1);
    }
  }
}

TEST(FactoryRoundTripTest, GoldenPacketsRestoreThroughTheirFactories) {
  for (const golden::Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = Bytes(row.hex);
    Ref<CPacketBase> blank = row.blank();
    for (int which : {golden::kNode, golden::kTracker}) {
      const CPacketFactory& f = which == golden::kNode ? CPacketFactory::Node() : CPacketFactory::Tracker();
      CBufferBase in(static_cast<const void*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
      CPacketFactory::Restore why;
      Ref<CPacketBase> p = f.RestoreNetPacket(in, &why);
      if (!(row.factories & which)) {
        EXPECT_FALSE(p);
        EXPECT_EQ(why, CPacketFactory::Restore::kUnknownType);
        continue;
      }
      ASSERT_TRUE(p) << static_cast<int>(why);
      const CPacketBase& got = *p;
      const CPacketBase& expected = *blank;
      EXPECT_EQ(std::type_index(typeid(got)), std::type_index(typeid(expected)));
      EXPECT_EQ(in.Position(), bytes.size());
      EXPECT_EQ(Wire(*p), bytes);
    }
  }
}

}  // namespace
