/*
 * Copies identity and port fields one by one between the node's types and the packet records, so
 * neither depends on the other's layout.
 */
#include "node/peer_wire.h"

GuidRecord ToGuidRecord(const CGuid& g) {
  GuidRecord r;
  r.reserved = g.reserved;
  r.isp = g.isp;
  r.city = g.city;
  r.postcode = g.postcode;
  r.pubip = g.pubip;
  r.priip = g.priip;
  return r;
}

CGuid FromGuidRecord(const GuidRecord& r) { return CGuid(r.reserved, r.isp, r.city, r.postcode, r.pubip, r.priip); }

// Ports stay named fields here; PeerRecord::ToWire decides their byte order.
PeerRecord ToPeerRecord(const CPeerBase& peer) {
  PeerRecord r;
  r.guid = ToGuidRecord(peer.GetGuid());
  r.pubTcpPort = peer.GetPubTcpPort();
  r.pubUdpPort = peer.GetPubUdpPort();
  r.priTcpPort = peer.GetPriTcpPort();
  r.priUdpPort = peer.GetPriUdpPort();
  return r;
}
