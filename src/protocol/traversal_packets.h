#pragma once
// Bodies of the two NAT-traversal messages: a node asks its tracker to broker a traversal
// towards a target (CNatTransReqPkt), and the tracker tells the target whom to open its
// NAT towards (CNatTransCmdPkt). Addresses and ports are host-order numbers here and
// big-endian on the wire.
//
// Threads and ownership: those of CPacketBase.

#include <cstdint>

#include "protocol/body_packet.h"

// TEE_NAT_TRANS_REQ, to a tracker.
class CNatTransReqPkt : public CBodyPacket {
 public:
  CNatTransReqPkt() = default;
  CNatTransReqPkt(uint32_t requesterIp, uint16_t requesterUdpPort, uint32_t targetIp, uint16_t targetPort);
  uint32_t BodySize() const override { return 12; }

  uint32_t nRequesterIp = 0;
  uint16_t nRequesterPort = 0;  // the requester's public UDP port
  uint32_t nTargetIp = 0;
  uint16_t nTargetPort = 0;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_NAT_TRANS_CMD, from a tracker to the target node.
class CNatTransCmdPkt : public CBodyPacket {
 public:
  CNatTransCmdPkt() = default;
  // The peer that asks to be reached, as the tracker saw it.
  CNatTransCmdPkt(uint32_t peerIp, uint16_t peerPort);
  uint32_t BodySize() const override { return 6; }

  uint32_t nPeerIp = 0;
  uint16_t nPeerPort = 0;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};
