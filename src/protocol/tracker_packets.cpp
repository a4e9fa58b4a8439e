/*
 * Builds and parses the bodies exchanged with the tracker: registration and its answer, peer
 * keep-alive and game join, peer requests, speed reports, seed lists and tracker keep-alives. Each
 * constructor passes the full packet length (Len adds the 48-byte header to the body size), the
 * client type, the message type and a task chosen from the type. WriteBody and ReadBody then walk
 * the same fields in the same order, so a change to one must be mirrored in the other and in the
 * length.
 */
#include "protocol/tracker_packets.h"

#include <cstring>

using namespace tovrek::wire;

namespace {

uint32_t Len(uint32_t body) { return kHeaderLen + body; }

}  // namespace

// --- CRegPacket ------------------------------------------------------------------------

CRegPacket::CRegPacket(uint32_t address, uint16_t tcpPort, uint16_t udpPort, uint16_t clientType, uint16_t type)
    : CBodyPacket(Len(8), clientType, type, kTaskTracker), nAddress(address), nTcpPort(tcpPort), nUdpPort(udpPort) {}

// The 8-byte body is the address (4), then the TCP port (2) and the UDP port (2).
void CRegPacket::WriteBody(BodyWriter& w) const {
  w.U32(nAddress);
  w.U16(nTcpPort);
  w.U16(nUdpPort);
}

bool CRegPacket::ReadBody(BodyReader& r) { return r.U32(nAddress) && r.U16(nTcpPort) && r.U16(nUdpPort); }

// --- CRegAckPacket ---------------------------------------------------------------------

CRegAckPacket::CRegAckPacket(uint16_t type, const GuidRecord& guid, uint16_t pubTcpPort, uint16_t pubUdpPort,
                             uint16_t keepAliveSec, uint16_t value2, uint16_t value3, uint16_t value4)
    : CBodyPacket(Len(28), kDefaultClientType, type, type == TEE_TRACKER_REG_ACK ? kTaskTracker : kTaskClient),
      Guid(guid),
      nPubTcpPort(pubTcpPort),
      nPubUdpPort(pubUdpPort),
      nKeepAliveSec(keepAliveSec),
      nValue2(value2),
      nValue3(value3),
      nValue4(value4) {}

// The 16 identifier bytes plus six 16-bit values make the 28-byte body.
void CRegAckPacket::WriteBody(BodyWriter& w) const {
  w.Guid(Guid);
  w.U16(nPubTcpPort);
  w.U16(nPubUdpPort);
  w.U16(nKeepAliveSec);
  w.U16(nValue2);
  w.U16(nValue3);
  w.U16(nValue4);
}

bool CRegAckPacket::ReadBody(BodyReader& r) {
  return r.Guid(Guid) && r.U16(nPubTcpPort) && r.U16(nPubUdpPort) && r.U16(nKeepAliveSec) && r.U16(nValue2) &&
         r.U16(nValue3) && r.U16(nValue4);
}

// --- CPeerKeepAlivePacket / CPeerJoinGamePacket ----------------------------------------

CPeerKeepAlivePacket::CPeerKeepAlivePacket(const PeerRecord& peer, uint32_t keepAlive, uint16_t clientType)
    : CPeerKeepAlivePacket(TEE_PEER_ALIVE_MSG, peer, keepAlive, clientType, Len(kPeerRecordLen + 4)) {}

// The length comes from the caller so CPeerJoinGamePacket can append its hash: 76 bytes here (48 +
// 24 + 4), 96 for a join (20 more).
CPeerKeepAlivePacket::CPeerKeepAlivePacket(uint16_t type, const PeerRecord& peer, uint32_t keepAlive,
                                           uint16_t clientType, uint32_t length)
    : CBodyPacket(length, clientType, type, kTaskTrackerAlt), Peer(peer), nKeepAlive(keepAlive) {
  // Packets built by this constructor carry kClientVersion in nParam1.
  nParam1 = kClientVersion;
}

void CPeerKeepAlivePacket::WriteBody(BodyWriter& w) const {
  w.Peer(Peer);
  w.U32(nKeepAlive);
}

bool CPeerKeepAlivePacket::ReadBody(BodyReader& r) { return r.Peer(Peer) && r.U32(nKeepAlive); }

CPeerJoinGamePacket::CPeerJoinGamePacket(uint16_t type, const PeerRecord& peer, uint32_t value,
                                         const uint8_t gameHash[20], uint16_t clientType)
    : CPeerKeepAlivePacket(type, peer, value, clientType, Len(kPeerRecordLen + 4 + kHashLen)) {
  std::memcpy(JoinHash.data(), gameHash, kHashLen);
  // The base constructor gets no hash, so the header hash is set here; JoinHash keeps the copy
  // that is written in the body.
  SetGameHash(gameHash);
}

void CPeerJoinGamePacket::WriteBody(BodyWriter& w) const {
  // The keep-alive fields come first and the hash last, the order ReadBody expects.
  CPeerKeepAlivePacket::WriteBody(w);
  w.Hash(JoinHash.data());
}

bool CPeerJoinGamePacket::ReadBody(BodyReader& r) {
  return CPeerKeepAlivePacket::ReadBody(r) && r.Hash(JoinHash.data());
}

// --- CPeerRequestPacket ----------------------------------------------------------------

CPeerRequestPacket::CPeerRequestPacket(uint16_t type, const uint8_t gameHash[20], const PeerRecord& peer)
    : CBodyPacket(Len(kPeerRecordLen), 0, type, type == TEE_PEER_LEAVE_REQ ? kTaskTrackerAlt : kTaskGame, gameHash),
      Peer(peer) {}

// The body is the 24-byte peer record alone; the constructor passes client type 0.
void CPeerRequestPacket::WriteBody(BodyWriter& w) const { w.Peer(Peer); }

bool CPeerRequestPacket::ReadBody(BodyReader& r) { return r.Peer(Peer); }

// --- CPeerSpeedPacket ------------------------------------------------------------------

CPeerSpeedPacket::CPeerSpeedPacket(uint16_t type, const PeerRecord& peer, uint64_t totalBytes,
                                   const uint8_t gameHash[20], uint16_t state, uint32_t upSpeed,
                                   uint32_t downSpeed, uint64_t counter2, uint64_t finishedBytes,
                                   uint64_t counter4, uint16_t clientType)
    // A task's report to a node goes to that node's own task; a report to the tracker to
    // the tracker's task.
    : CBodyPacket(Len(86), clientType, type, type == MESSAGE_TASK_SPEED ? kTaskClient : kTaskTrackerAlt, gameHash),
      Peer(peer),
      nTotalBytes(totalBytes),
      nState(state),
      nUpSpeed(upSpeed),
      nDownSpeed(downSpeed),
      nCounter2(counter2),
      nFinishedBytes(finishedBytes),
      nCounter4(counter4) {
  // SpeedHash carries the hash in the body, and nParam1 gets the client version as in keep-alives.
  std::memcpy(SpeedHash.data(), gameHash, kHashLen);
  nParam1 = kClientVersion;
}

// The body order is peer 24, total 8, hash 20, state 2, two speeds of 4 and three counters of 8,
// for 86 bytes in all.
void CPeerSpeedPacket::WriteBody(BodyWriter& w) const {
  w.Peer(Peer);
  w.U64(nTotalBytes);
  w.Hash(SpeedHash.data());
  w.U16(nState);
  w.U32(nUpSpeed);
  w.U32(nDownSpeed);
  w.U64(nCounter2);
  w.U64(nFinishedBytes);
  w.U64(nCounter4);
}

bool CPeerSpeedPacket::ReadBody(BodyReader& r) {
  return r.Peer(Peer) && r.U64(nTotalBytes) && r.Hash(SpeedHash.data()) && r.U16(nState) && r.U32(nUpSpeed) &&
         r.U32(nDownSpeed) && r.U64(nCounter2) && r.U64(nFinishedBytes) && r.U64(nCounter4);
}

// --- CSeedListPacket -------------------------------------------------------------------

namespace {
// Each list entry is a 4-byte id plus a 20-byte hash, 24 bytes.
constexpr uint32_t kSeedEntryLen = 4 + kHashLen;
}

// An empty list is 52 bytes: the header and the 4-byte count.
CSeedListPacket::CSeedListPacket(uint16_t type, uint16_t clientType)
    : CBodyPacket(Len(4), clientType, type, kTaskTrackerAlt) {}

// This returns -1 for any buffer, so a seed list is never written through ToBuffer.
int CSeedListPacket::ToBuffer(CBufferBase&) const { return -1; }

// For example, three games give 4 + 3 * 24 = 76 body bytes.
uint32_t CSeedListPacket::BodySize() const { return 4 + kSeedEntryLen * static_cast<uint32_t>(m_Games.size()); }

int CSeedListPacket::AddGame(uint32_t gameId, const uint8_t gameHash[20]) {
  Hash h;
  std::memcpy(h.data(), gameHash, kHashLen);
  // A repeated id is refused with -1 and leaves both the list and the length unchanged.
  if (!m_Games.emplace(gameId, h).second) return -1;
  UpdateLength();
  return 0;
}

void CSeedListPacket::WriteBody(BodyWriter& w) const {
  w.U32(static_cast<uint32_t>(m_Games.size()));
  // The count written first equals the number of entries that follow, as ReadBody requires.
  for (const auto& [id, hash] : m_Games) {
    w.U32(id);
    w.Hash(hash.data());
  }
}

bool CSeedListPacket::ReadBody(BodyReader& r) {
  uint32_t count;
  if (!r.U32(count)) return false;
  // The count must describe exactly the bytes the header declared.
  if (static_cast<uint64_t>(count) * kSeedEntryLen != r.Left()) return false;
  // Old entries are cleared only after the count checks out, and that product is taken in 64 bits
  // so a huge count cannot wrap to a match. A failure later in the loop leaves the entries read so
  // far.
  m_Games.clear();
  // For example, a count of 3 needs exactly 72 bytes left.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id;
    Hash h;
    if (!r.U32(id) || !r.Hash(h.data())) return false;
    // A sender keeps its list keyed by id, so a repeated id means a damaged list.
    if (!m_Games.emplace(id, h).second) return false;
  }
  return true;
}

// --- CTrackerAlivePacket ---------------------------------------------------------------

CTrackerAlivePacket::CTrackerAlivePacket(const GuidRecord& guid, uint32_t count1, uint32_t count2)
    : CBodyPacket(Len(kGuidLen + 8), kDefaultClientType, TEE_TRACKER_KEEPALIVE, kTaskTrackerAlt),
      Guid(guid),
      nCount1(count1),
      nCount2(count2) {}

// The body is 16 identifier bytes and two 32-bit counts, 24 bytes, or 72 with the header.
void CTrackerAlivePacket::WriteBody(BodyWriter& w) const {
  w.Guid(Guid);
  w.U32(nCount1);
  w.U32(nCount2);
}

bool CTrackerAlivePacket::ReadBody(BodyReader& r) { return r.Guid(Guid) && r.U32(nCount1) && r.U32(nCount2); }
