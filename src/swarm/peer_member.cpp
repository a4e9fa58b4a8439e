/*
 * Free helpers for swarm members and the CPeerMember constructor. They name connection states,
 * build an identifier's alternate form for a second lookup, order identifiers by nearness to a
 * target field by field, pick the UDP address a peer is reached at, and turn a wire record into a
 * peer.
 */
#include "swarm/peer_member.h"

#include "node/peer_wire.h"

const char* MemberStateName(uint32_t state) {
  static const char* const kNames[] = {"NULL_BE", "INIT_BE", "WILL_BE", "PARTNER_A", "PARTNER_P"};
  // The bound matches the five names, so for example state 3 gives "PARTNER_A" and 7 gives
  // "UNKNOW".
  return state < 5 ? kNames[state] : "UNKNOW";
}

CGuid GuidVariant(const CGuid& id) {
  CGuid v = id;
  // Any odd isp becomes 0 and any even one becomes 1, so 4 gives 1 and 5 gives 0.
  v.isp = (id.isp & 1u) ? 0 : 1;
  return v;
}

namespace {

// Signed difference of two 16-bit fields, as a distance.
uint32_t Dist16(uint16_t a, uint16_t t) {
  // The difference wraps through int16_t, so a=1, t=65535 gives 2, not 65534.
  const int diff = static_cast<int16_t>(static_cast<uint16_t>(a - t));
  return static_cast<uint32_t>(diff < 0 ? -diff : diff);
}

uint32_t Dist32(uint32_t a, uint32_t t) { return a > t ? a - t : t - a; }

}  // namespace

bool GuidNearer(const CGuid& a, const CGuid& b, const CGuid& target) {
  const uint32_t da[5] = {Dist16(a.isp, target.isp), Dist16(a.postcode, target.postcode), Dist16(a.city, target.city),
                          Dist32(a.pubip, target.pubip), Dist32(a.priip, target.priip)};
  const uint32_t db[5] = {Dist16(b.isp, target.isp), Dist16(b.postcode, target.postcode), Dist16(b.city, target.city),
                          Dist32(b.pubip, target.pubip), Dist32(b.priip, target.priip)};
  for (int i = 0; i < 5; ++i) {
    if (da[i] != db[i]) return da[i] < db[i];
  }
  // A full tie counts as nearer.
  return true;
}

CInetAddr PeerUdpAddr(const CPeerBase& peer, uint32_t ownPubIp) {
  const CGuid& g = peer.GetGuid();
  // A shared public address means the same network, so the private address and private port are
  // used.
  if (g.pubip == ownPubIp) return CInetAddr(g.priip, peer.GetPriUdpPort());
  return CInetAddr(g.pubip, peer.GetPubUdpPort());
}

CPeerBase PeerFromRecord(const PeerRecord& r) {
  return CPeerBase(FromGuidRecord(r.guid), r.pubTcpPort, r.pubUdpPort, r.priTcpPort, r.priUdpPort);
}

CPeerMember::CPeerMember(const CPeerBase& peer, uint32_t now) : CPeerBase(peer) {
  m_nCreated = now;
  m_nLastAnswer = now;
  m_nLastHeard = now;
  // The server flag is set once, from the identifier kind.
  m_bServer = IsServerPeer(peer.GetGuid());
}
