#pragma once
// Bodies of the packets swarm members exchange to find and keep each other: ping and pong,
// gossip, the partner handshake answer and cancel, and the peer list that a tracker (join
// answer) or a member (member answer) returns. Swarm packets travel with client type 0 to
// task 0x100 and carry the game's hash in the header, by which the receiver routes them.
//
// Threads and ownership: those of CPacketBase; peer records are held by value.

#include <cstdint>
#include <vector>

#include "protocol/body_packet.h"
#include "protocol/message_type.h"
#include "protocol/peer_record.h"

// TEE_PEER_PING and TEE_PEER_PONG.
class CPeerPingPongPacket : public CBodyPacket {
 public:
  CPeerPingPongPacket() = default;
  CPeerPingPongPacket(uint16_t type, const uint8_t gameHash[20], uint32_t seq, uint32_t firstSlot,
                      uint32_t capacity, const PeerRecord& peer);
  const char* GetClassName() const override { return "CPeerPingPongPacket"; }
  uint32_t BodySize() const override { return 12 + tovrek::wire::kPeerRecordLen; }

  uint32_t nSeq = 0;
  uint32_t nFirstSlot = 0;
  uint32_t nCapacity = 0;  // advertised partner capacity
  PeerRecord Peer;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_GOSSIP: a member's presence passed on with a time-to-live.
class CPeerGossipPacket : public CBodyPacket {
 public:
  CPeerGossipPacket() = default;
  CPeerGossipPacket(const uint8_t gameHash[20], uint32_t ttl, uint32_t firstSlot, uint32_t capacity,
                    const PeerRecord& origin);
  const char* GetClassName() const override { return "CPeerGossipPacket"; }
  uint32_t BodySize() const override { return 12 + tovrek::wire::kPeerRecordLen; }

  uint32_t nTtl = 0;
  uint32_t nFirstSlot = 0;
  uint32_t nCapacity = 0;
  PeerRecord Peer;  // the originator

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_IDENTITY_ACK: the answer to a partner request.
class CPeerPartnerIdentityAckPacket : public CBodyPacket {
 public:
  CPeerPartnerIdentityAckPacket() = default;
  CPeerPartnerIdentityAckPacket(const uint8_t gameHash[20], uint8_t code, const PeerRecord& peer);
  const char* GetClassName() const override { return "CPeerPartnerIdentityAckPacket"; }
  uint32_t BodySize() const override { return 1 + tovrek::wire::kPeerRecordLen; }

  uint8_t nCode = 0;  // acceptance or the reason of refusal
  PeerRecord Peer;    // the answering peer

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_PARTNER_CANCLE: ends a partnership; carries the sender's identifier.
class CReqBasePacket : public CBodyPacket {
 public:
  CReqBasePacket() = default;
  // taskId: the destination task number (0x100 for a partner's game task).
  CReqBasePacket(const GuidRecord& sender, uint32_t taskId, const uint8_t gameHash[20],
                 uint16_t type = TEE_PEER_PARTNER_CANCLE);
  const char* GetClassName() const override { return "CReqBasePacket"; }
  uint32_t BodySize() const override { return tovrek::wire::kGuidLen; }

  GuidRecord Guid;

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;
};

// TEE_PEER_JOIN_ACK (tracker) and TEE_PEER_MEMBER_ACK (member): a list of peer records.
class CPeerListPacket : public CBodyPacket {
 public:
  static constexpr size_t kMaxPeers = 0xFFFF;  // the count is 16 bits

  CPeerListPacket() = default;
  CPeerListPacket(uint16_t type, const uint8_t gameHash[20], uint16_t clientType = 0);
  const char* GetClassName() const override { return "CPeerListPacket"; }
  uint32_t BodySize() const override;

  // Appends a record; -1 when the list is full.
  int AddPeer(const PeerRecord& peer);
  const std::vector<PeerRecord>& Peers() const { return m_Peers; }

 protected:
  void WriteBody(BodyWriter& w) const override;
  bool ReadBody(BodyReader& r) override;

 private:
  std::vector<PeerRecord> m_Peers;
};
