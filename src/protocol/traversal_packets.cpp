/*
 * Writes and reads the two NAT-traversal bodies field by field, in wire order, through BodyWriter
 * and BodyReader; each sending constructor gives CBodyPacket the full packet length (header plus
 * body) and the destination task.
 */
#include "protocol/traversal_packets.h"

#include "protocol/message_type.h"

using namespace tovrek::wire;

// The length is 48 + 12: two 4-byte addresses and two 2-byte ports, matching BodySize.
CNatTransReqPkt::CNatTransReqPkt(uint32_t requesterIp, uint16_t requesterUdpPort, uint32_t targetIp,
                                 uint16_t targetPort)
    : CBodyPacket(kHeaderLen + 12, kDefaultClientType, TEE_NAT_TRANS_REQ, kTaskTrackerAlt),
      nRequesterIp(requesterIp),
      nRequesterPort(requesterUdpPort),
      nTargetIp(targetIp),
      nTargetPort(targetPort) {}

void CNatTransReqPkt::WriteBody(BodyWriter& w) const {
  w.U32(nRequesterIp);
  w.U16(nRequesterPort);
  w.U32(nTargetIp);
  w.U16(nTargetPort);
}

// The && chain stops at the first field the body cannot supply, so a short body fails and any
// later fields keep their old values.
bool CNatTransReqPkt::ReadBody(BodyReader& r) {
  return r.U32(nRequesterIp) && r.U16(nRequesterPort) && r.U32(nTargetIp) && r.U16(nTargetPort);
}

// The length is 48 + 6, and the packet goes to kTaskGame, which the receiver routes by GameHash;
// no hash is set here.
CNatTransCmdPkt::CNatTransCmdPkt(uint32_t peerIp, uint16_t peerPort)
    : CBodyPacket(kHeaderLen + 6, kDefaultClientType, TEE_NAT_TRANS_CMD, kTaskGame),
      nPeerIp(peerIp),
      nPeerPort(peerPort) {}

void CNatTransCmdPkt::WriteBody(BodyWriter& w) const {
  w.U32(nPeerIp);
  w.U16(nPeerPort);
}

bool CNatTransCmdPkt::ReadBody(BodyReader& r) { return r.U32(nPeerIp) && r.U16(nPeerPort); }
