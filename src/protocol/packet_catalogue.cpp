// Which class parses which message type, for the node's receive path and for the embedded
// tracker. Every packet class that a receiver parses gets its line here; naming the classes
// in this one file is what keeps them in a program linked from the static libraries.
#include "protocol/data_packets.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"
#include "protocol/seed_packets.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "protocol/traversal_packets.h"

namespace {

template <class T>
bool Add(CPacketFactory& factory, uint16_t type) {
  return factory.Register(type, &CPacketFactory::Make<T>);
}

}  // namespace

bool RegisterPacketCatalogue(CPacketFactory& node, CPacketFactory& tracker) {
  bool ok = true;
  // Header-only messages of the LAN sync, deploy, repair and console family: parsed as a
  // bare header, their arguments ride in nParam1, nParam2 and GameHash.
  for (uint16_t type : {TEE_PEER_OPEN_CONSOL, MESSAGE_SYNC_RESERVED_1367, MESSAGE_BLOCK_REQUEST,
                        MESSAGE_REPAIR_REQUEST, MESSAGE_DEPLOY_PROCCING, MESSAGE_DEPLOY_FINISH,
                        MESSAGE_SYNC_TO_NORMAL_ERR, MESSAGE_SYNC_TO_DISK_AVALID_ERR, MESSAGE_SYNC_TO_OK,
                        MESSAGE_DEPLOY_ERR, MESSAGE_DEPLOY_DISK_ERR, MESSAGE_SHARE_HASH_UPDATE}) {
    ok &= Add<CPacketBase>(node, type);
  }

  // Packets with bodies that a client node parses.
  ok &= Add<CRegAckPacket>(node, TEE_PEER_REG_ACK);
  ok &= Add<CPeerListPacket>(node, TEE_PEER_JOIN_ACK);
  ok &= Add<CPeerListPacket>(node, TEE_PEER_MEMBER_ACK);
  ok &= Add<CPeerSpeedPacket>(node, TEE_PEER_REPORT_SEEPD);
  ok &= Add<CPeerSpeedPacket>(node, MESSAGE_TASK_SPEED);
  ok &= Add<CDataSlotReqPacket>(node, TEE_PEER_DATA_REQ_SLOT);
  ok &= Add<CDataPktReqPacket>(node, TEE_PEER_DATA_REQ_PKT);
  ok &= Add<CDataPacket>(node, TEE_PEER_DATA_MSG);
  ok &= Add<CBMReqPacket>(node, TEE_PEER_BUFF_BM_REQ);
  ok &= Add<CBMPacket>(node, TEE_PEER_BUFF_BM);
  ok &= Add<CSeedPacketReq>(node, MESSAGE_SEED_REQUEST);
  ok &= Add<CSeedPacketReq>(node, STORAGE_REQUEST_SEED);
  ok &= Add<CDeployReqPacket>(node, MESSAGE_DEPLOY_REQUEST);
  ok &= Add<CSyncToPacket>(node, MESSAGE_SYNC_TO);
  ok &= Add<CSyncToSpeedPacket>(node, MESSAGE_SYNC_TO_SPEED);
  ok &= Add<CRawDataPacket>(node, MESSAGE_BLOCK_REQUEST_ALL);
  ok &= Add<CPeerPingPongPacket>(node, TEE_PEER_PING);
  ok &= Add<CPeerPingPongPacket>(node, TEE_PEER_PONG);
  ok &= Add<CPeerGossipPacket>(node, TEE_PEER_GOSSIP);
  ok &= Add<CPeerRequestPacket>(node, TEE_PEER_MEMBER_REQ);
  ok &= Add<CPeerRequestPacket>(node, TEE_PEER_IDENTITY_REQ);
  ok &= Add<CPeerPartnerIdentityAckPacket>(node, TEE_PEER_IDENTITY_ACK);
  ok &= Add<CReqBasePacket>(node, TEE_PEER_PARTNER_CANCLE);
  ok &= Add<CNatTransCmdPkt>(node, TEE_NAT_TRANS_CMD);

  // What the embedded tracker parses.
  ok &= Add<CRegPacket>(tracker, TEE_PEER_REG_REQ);
  ok &= Add<CRegAckPacket>(tracker, TEE_TRACKER_REG_ACK);
  ok &= Add<CPeerJoinGamePacket>(tracker, TEE_PEER_JOIN_REQ);
  ok &= Add<CPeerJoinGamePacket>(tracker, TEE_PEER_JOIN_LEFT_REQ);
  ok &= Add<CPeerJoinGamePacket>(tracker, TEE_PEER_JOIN_RIGHT_REQ);
  ok &= Add<CPeerKeepAlivePacket>(tracker, TEE_PEER_ALIVE_MSG);
  ok &= Add<CPeerRequestPacket>(tracker, TEE_PEER_LEAVE_REQ);
  ok &= Add<CPeerSpeedPacket>(tracker, TEE_PEER_REPORT_SEEPD);
  ok &= Add<CNatTransReqPkt>(tracker, TEE_NAT_TRANS_REQ);
  ok &= Add<CSeedListPacket>(tracker, STORAGE_NETBAR_FINISHEDGAME_LIST);
  // From lower trackers: their registration and alive reports.
  ok &= Add<CRegPacket>(tracker, TEE_TRACKER_REG_REQ);
  ok &= Add<CTrackerAlivePacket>(tracker, TEE_TRACKER_KEEPALIVE);
  return ok;
}
