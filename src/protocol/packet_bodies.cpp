#include "protocol/packet_bodies.h"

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
bool Node(uint16_t type) {
  return CPacketFactory::Node().Register(type, &CPacketFactory::Make<T>);
}

template <class T>
bool Tracker(uint16_t type) {
  return CPacketFactory::Tracker().Register(type, &CPacketFactory::Make<T>);
}

bool RegisterAll() {
  bool ok = true;
  // What a client node parses (the header-only messages are registered with the factory).
  ok &= Node<CRegAckPacket>(TEE_PEER_REG_ACK);
  ok &= Node<CPeerListPacket>(TEE_PEER_JOIN_ACK);
  ok &= Node<CPeerListPacket>(TEE_PEER_MEMBER_ACK);
  ok &= Node<CPeerSpeedPacket>(TEE_PEER_REPORT_SEEPD);
  ok &= Node<CPeerSpeedPacket>(MESSAGE_TASK_SPEED);
  ok &= Node<CDataSlotReqPacket>(TEE_PEER_DATA_REQ_SLOT);
  ok &= Node<CDataPktReqPacket>(TEE_PEER_DATA_REQ_PKT);
  ok &= Node<CDataPacket>(TEE_PEER_DATA_MSG);
  ok &= Node<CBMReqPacket>(TEE_PEER_BUFF_BM_REQ);
  ok &= Node<CBMPacket>(TEE_PEER_BUFF_BM);
  ok &= Node<CSeedPacketReq>(MESSAGE_SEED_REQUEST);
  ok &= Node<CSeedPacketReq>(STORAGE_REQUEST_SEED);
  ok &= Node<CDeployReqPacket>(MESSAGE_DEPLOY_REQUEST);
  ok &= Node<CSyncToPacket>(MESSAGE_SYNC_TO);
  ok &= Node<CSyncToSpeedPacket>(MESSAGE_SYNC_TO_SPEED);
  ok &= Node<CRawDataPacket>(MESSAGE_BLOCK_REQUEST_ALL);
  ok &= Node<CPeerPingPongPacket>(TEE_PEER_PING);
  ok &= Node<CPeerPingPongPacket>(TEE_PEER_PONG);
  ok &= Node<CPeerGossipPacket>(TEE_PEER_GOSSIP);
  ok &= Node<CPeerRequestPacket>(TEE_PEER_MEMBER_REQ);
  ok &= Node<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ);
  ok &= Node<CPeerPartnerIdentityAckPacket>(TEE_PEER_IDENTITY_ACK);
  ok &= Node<CReqBasePacket>(TEE_PEER_PARTNER_CANCLE);
  ok &= Node<CNatTransCmdPkt>(TEE_NAT_TRANS_CMD);

  // What the embedded tracker parses.
  ok &= Tracker<CRegPacket>(TEE_PEER_REG_REQ);
  ok &= Tracker<CRegAckPacket>(TEE_TRACKER_REG_ACK);
  ok &= Tracker<CPeerJoinGamePacket>(TEE_PEER_JOIN_REQ);
  ok &= Tracker<CPeerJoinGamePacket>(TEE_PEER_JOIN_LEFT_REQ);
  ok &= Tracker<CPeerJoinGamePacket>(TEE_PEER_JOIN_RIGHT_REQ);
  ok &= Tracker<CPeerKeepAlivePacket>(TEE_PEER_ALIVE_MSG);
  ok &= Tracker<CPeerRequestPacket>(TEE_PEER_LEAVE_REQ);
  ok &= Tracker<CPeerSpeedPacket>(TEE_PEER_REPORT_SEEPD);
  ok &= Tracker<CNatTransReqPkt>(TEE_NAT_TRANS_REQ);
  ok &= Tracker<CSeedListPacket>(STORAGE_NETBAR_FINISHEDGAME_LIST);
  return ok;
}

const bool g_bodies_registered = RegisterAll();

}  // namespace

bool RegisterPacketBodies() {
  // Registering the same class for a code again is accepted by the factory, so this only
  // reports whether the static pass found every code free.
  return g_bodies_registered && RegisterAll();
}
