/*
 * Encodes the bodies of the swarm-membership packets, each layered on CBodyPacket. Constructors
 * give CBodyPacket the full packet length (header plus body), a client type, the message type, a
 * task and the game hash. WriteBody and ReadBody then put and take the body fields in one matching
 * order through BodyWriter and BodyReader. Only the peer list has a body that grows, so its count
 * goes first and its length is refreshed on every append.
 */
#include "protocol/member_packets.h"

using namespace tovrek::wire;

namespace {

// Every swarm packet: client type 0, to the game task, routed by the hash.
constexpr uint16_t kSwarmClientType = 0;

}  // namespace

// --- CPeerPingPongPacket ---------------------------------------------------------------

CPeerPingPongPacket::CPeerPingPongPacket(uint16_t type, const uint8_t gameHash[20], uint32_t seq,
                                         uint32_t firstSlot, uint32_t capacity, const PeerRecord& peer)
    : CBodyPacket(kHeaderLen + 12 + kPeerRecordLen, kSwarmClientType, type, kTaskGame, gameHash),
      nSeq(seq),
      nFirstSlot(firstSlot),
      nCapacity(capacity),
      Peer(peer) {}

// Three 4-byte words and then one peer record make up the 12 + kPeerRecordLen that the constructor
// and BodySize count.
void CPeerPingPongPacket::WriteBody(BodyWriter& w) const {
  w.U32(nSeq);
  w.U32(nFirstSlot);
  w.U32(nCapacity);
  w.Peer(Peer);
}

bool CPeerPingPongPacket::ReadBody(BodyReader& r) {
  // The && chain stops at the first short read and returns false; fields read before that point
  // keep their new values.
  return r.U32(nSeq) && r.U32(nFirstSlot) && r.U32(nCapacity) && r.Peer(Peer);
}

// --- CPeerGossipPacket -----------------------------------------------------------------

CPeerGossipPacket::CPeerGossipPacket(const uint8_t gameHash[20], uint32_t ttl, uint32_t firstSlot,
                                     uint32_t capacity, const PeerRecord& origin)
    : CBodyPacket(kHeaderLen + 12 + kPeerRecordLen, kSwarmClientType, TEE_PEER_GOSSIP, kTaskGame, gameHash),
      nTtl(ttl),
      nFirstSlot(firstSlot),
      nCapacity(capacity),
      Peer(origin) {}

void CPeerGossipPacket::WriteBody(BodyWriter& w) const {
  w.U32(nTtl);
  w.U32(nFirstSlot);
  w.U32(nCapacity);
  w.Peer(Peer);
}

bool CPeerGossipPacket::ReadBody(BodyReader& r) {
  return r.U32(nTtl) && r.U32(nFirstSlot) && r.U32(nCapacity) && r.Peer(Peer);
}

// --- CPeerPartnerIdentityAckPacket -----------------------------------------------------

CPeerPartnerIdentityAckPacket::CPeerPartnerIdentityAckPacket(const uint8_t gameHash[20], uint8_t code,
                                                             const PeerRecord& peer)
    : CBodyPacket(kHeaderLen + 1 + kPeerRecordLen, kSwarmClientType, TEE_PEER_IDENTITY_ACK, kTaskGame, gameHash),
      nCode(code),
      Peer(peer) {}

void CPeerPartnerIdentityAckPacket::WriteBody(BodyWriter& w) const {
  w.U8(nCode);
  w.Peer(Peer);
}

bool CPeerPartnerIdentityAckPacket::ReadBody(BodyReader& r) { return r.U8(nCode) && r.Peer(Peer); }

// --- CReqBasePacket --------------------------------------------------------------------

CReqBasePacket::CReqBasePacket(const GuidRecord& sender, uint32_t taskId, const uint8_t gameHash[20], uint16_t type)
    : CBodyPacket(kHeaderLen + kGuidLen, kSwarmClientType, type, taskId, gameHash), Guid(sender) {}

void CReqBasePacket::WriteBody(BodyWriter& w) const { w.Guid(Guid); }

bool CReqBasePacket::ReadBody(BodyReader& r) { return r.Guid(Guid); }

// --- CPeerListPacket -------------------------------------------------------------------

CPeerListPacket::CPeerListPacket(uint16_t type, const uint8_t gameHash[20], uint16_t clientType)
    : CBodyPacket(kHeaderLen + 2, clientType, type, kTaskGame, gameHash) {}

// The 2-byte count plus one record per peer; with 3 peers the body is 2 + 3 * kPeerRecordLen
// bytes.
uint32_t CPeerListPacket::BodySize() const { return 2 + kPeerRecordLen * static_cast<uint32_t>(m_Peers.size()); }

int CPeerListPacket::AddPeer(const PeerRecord& peer) {
  // WriteBody sends the count as 16 bits, so a 65536th record would wrap it.
  if (m_Peers.size() >= kMaxPeers) return -1;
  m_Peers.push_back(peer);
  // The constructor's length covers only an empty list (header plus count), so it is refreshed
  // after every append.
  UpdateLength();
  return 0;
}

void CPeerListPacket::WriteBody(BodyWriter& w) const {
  w.U16(static_cast<uint16_t>(m_Peers.size()));
  for (const PeerRecord& p : m_Peers) w.Peer(p);
}

bool CPeerListPacket::ReadBody(BodyReader& r) {
  uint16_t count;
  if (!r.U16(count)) return false;
  // The count must account for exactly the bytes left, so one record short or spare trailing bytes
  // both fail, and the old list is not yet cleared.
  if (static_cast<uint32_t>(count) * kPeerRecordLen != r.Left()) return false;
  m_Peers.clear();
  m_Peers.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    PeerRecord p;
    if (!r.Peer(p)) return false;
    m_Peers.push_back(p);
  }
  return true;
}
