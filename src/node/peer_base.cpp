/*
 * Copies a peer's identity and four ports, and converts them to and from the 24-byte record
 * through PeerRecord, which owns the byte layout.
 */
#include "node/peer_base.h"

#include "runtime/inet_addr.h"
#include "node/peer_wire.h"
#include "protocol/wire_format.h"

using tovrek::wire::kPeerRecordLen;

CPeerBase::CPeerBase(const CGuid& guid, uint16_t pubTcpPort, uint16_t pubUdpPort, uint16_t priTcpPort,
                     uint16_t priUdpPort)
    : m_Guid(guid),
      m_nPubTcpPort(pubTcpPort),
      m_nPriTcpPort(priTcpPort),
      m_nPubUdpPort(pubUdpPort),
      m_nPriUdpPort(priUdpPort) {}

// The two reserved fields are not copied: a copy-constructed peer starts them at 0, and an
// assignment keeps the target's.
void CPeerBase::CopyPeer(const CPeerBase& o) {
  m_Guid = o.m_Guid;
  m_nPubTcpPort = o.m_nPubTcpPort;
  m_nPriTcpPort = o.m_nPriTcpPort;
  m_nPubUdpPort = o.m_nPubUdpPort;
  m_nPriUdpPort = o.m_nPriUdpPort;
}

int CPeerBase::ToBuffer(RingBuffer& buf) const {
  // The record is built in a local array first, so the ring buffer receives all of it in one Add
  // or nothing.
  uint8_t rec[kPeerRecordLen];
  CBufferBase w(rec, sizeof rec, false);
  ToBuffer(w);
  return buf.Add(rec, sizeof rec) == 0 ? 0 : -1;
}

// The byte layout lives with the packet records; the peer only converts.
int CPeerBase::ToBuffer(CBufferBase& buf) const {
  if (!buf.HasRoom(kPeerRecordLen)) return -1;
  uint8_t rec[kPeerRecordLen];
  ToPeerRecord(*this).ToWire(rec);
  buf.PutBytes(rec, sizeof rec);
  return 0;
}

int CPeerBase::FromBuffer(CBufferBase& buf) {
  if (!buf.HasRoom(kPeerRecordLen)) return -1;
  uint8_t rec[kPeerRecordLen];
  buf.GetBytes(rec, sizeof rec);
  const PeerRecord r = PeerRecord::FromWire(rec);
  // A temporary peer carries the decoded values into CopyPeer, so the reserved fields keep their
  // values.
  CopyPeer(CPeerBase(FromGuidRecord(r.guid), r.pubTcpPort, r.pubUdpPort, r.priTcpPort, r.priUdpPort));
  return 0;
}

std::string CPeerBase::PublicIpText() const { return IpToText(m_Guid.pubip); }

std::string CPeerBase::PrivateIpText() const { return IpToText(m_Guid.priip); }
