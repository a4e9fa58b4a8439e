#pragma once
// CPeerMember: a peer known to take part in the same game's swarm, as one download task's
// member manager keeps it: when it was pinged and last answered, its round-trip time, how
// many passive partners it still takes, and how far it has come towards being a partner
// (its connection state). The partner manager moves the state; the member manager's
// maintenance pings it and forgets it when it stops answering.
//
// Threads: the owning task's thread only. Owned by the member manager's map.

#include <cstdint>

#include "node/guid.h"
#include "node/peer_base.h"
#include "protocol/peer_record.h"
#include "runtime/inet_addr.h"

// Connection states of members and partners, in the order they are reached.
enum MemberState : uint32_t {
  kNullBe = 0,    // known, never answered
  kInitBe = 1,    // answered; a candidate partner
  kWillBe = 2,    // identity requests are going out
  kPartnerA = 3,  // a partner this node chose
  kPartnerP = 4,  // a partner that chose this node
};

// "NULL_BE", "INIT_BE", "WILL_BE", "PARTNER_A", "PARTNER_P"; "UNKNOW" otherwise.
const char* MemberStateName(uint32_t state);

// A server-class peer (storage server of the café) carries kind 3 in the identifier's first
// field, the only one trackers do not fill. Servers are never expired and become partners
// without a handshake, over TCP.
constexpr uint16_t kServerIdKind = 3;
inline bool IsServerPeer(const CGuid& id) { return id.reserved == kServerIdKind; }

// The identifier with its second field's low bit turned over (0 becomes 1, an odd value 0):
// the same peer as another tracker may have numbered it, tried when a lookup fails.
CGuid GuidVariant(const CGuid& id);

// True when `a` is nearer to `target` than `b` (or as near): the first field that differs,
// in the order isp, postcode, city, public address, private address, decides by the size
// of its difference (16-bit fields as signed differences).
bool GuidNearer(const CGuid& a, const CGuid& b, const CGuid& target);

// Where a peer is reached over UDP from a node whose public address is `ownPubIp`: the
// private address and port inside the same network, the public ones otherwise.
CInetAddr PeerUdpAddr(const CPeerBase& peer, uint32_t ownPubIp);

// The peer a packet's record describes (node/peer_wire.h goes the other way).
CPeerBase PeerFromRecord(const PeerRecord& r);

class CPeerMember : public CPeerBase {
 public:
  CPeerMember(const CPeerBase& peer, uint32_t now);

  bool IsServer() const { return m_bServer; }
  uint32_t State() const { return m_nState; }

  uint32_t m_nReserved = 0;
  uint32_t m_nLastPing = 0;       // also set when another request went to it
  uint32_t m_nPingCount = 0;      // pings sent; the next ping's sequence number
  uint32_t m_nCreated = 0;
  uint32_t m_nLastAnswer = 0;     // the creation tick until the first answer
  uint32_t m_nFirstAnswer = 0;    // 0 until the first answer
  uint32_t m_nLastMemberReq = 0;
  uint32_t m_nDropped = 0;        // last partnership drop, 0 = never
  int32_t m_nRtt = -1;            // ms, -1 until measured
  uint32_t m_nCapacity = 0;       // passive partners it still takes
  uint32_t m_nFirstSlot = 0;
  uint32_t m_nReserved2 = 0;
  uint32_t m_nState = kNullBe;
  uint32_t m_nLastGossip = 0;
  uint32_t m_nLastHeard = 0;      // any datagram from it
  bool m_bServer = false;
  uint32_t m_nIdentityTick = 0;   // entering WILL_BE, then the last identity request
  uint32_t m_nIdentityCount = 0;  // identity requests since entering WILL_BE
  uint32_t m_nNatCount = 0;       // address-translation requests sent for it
  uint32_t m_nLastNat = 0;
};
