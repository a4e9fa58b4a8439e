/*
 * Keeps the member table for one game's swarm. HandlePacket sends each received member packet to a
 * handler that adds members, refreshes their UDP ports, first slots, capacities and last-heard
 * ticks, and answers with a pong, forwarded gossip or a member list. Maintain runs on a timer: it
 * deletes the members IsDead judges gone, moving them into a dead list that stops peer lists from
 * adding them again until its wait runs out, and it sends rate-limited pings, gossip, member
 * requests, identity requests and NAT requests. Every rate limit is a tick, kept per member or for
 * the whole manager, where 0 means never sent. The partner manager reads candidates and round-trip
 * times here and reports state changes through SetMemberState, which also keeps this node's own
 * count of free partner places.
 */
#include "swarm/member_manager.h"

#include "swarm/scheduler.h"

#include <algorithm>
#include <utility>

#include "node/node_services.h"
#include "node/peer_wire.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "protocol/traversal_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"
#include "swarm/engine_random.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/swarm_parts.h"

namespace {

// Every packet this manager sends passes this value as the protocol argument of the node's
// SendPacket, because Send is the only path out.
constexpr int kProtoUdp = 1;

// Rate limits compare against ticks that start at 0 for "never".
bool Passed(uint32_t now, uint32_t tick, uint32_t ms) { return tick == 0 || now - tick > ms; }

}  // namespace

// Both pointers are kept as given and the destructor frees neither; every later method reaches the
// node, owner, buffer and partner manager through parts.
CMemberManager::CMemberManager(const SwarmParts* parts, CEngineRandom* random) : m_pParts(parts), m_pRandom(random) {}

CMemberManager::~CMemberManager() {
  // Clearing first makes the map size 0, so SyncCounter takes this manager's whole share back out
  // of the engine's member counter; for example, 12 counted members give fetch_add(-12).
  m_Members.clear();
  SyncCounter();
}

// --- packets -----------------------------------------------------------------------------

int CMemberManager::HandlePacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& from) {
  // A null reference is refused with -1 before its type is read.
  if (!packet) return -1;
  CPacketBase* p = packet.get();
  // Dispatch goes by nType, then checks the class with dynamic_cast; a packet whose object is not
  // the expected class falls through to break and returns 0, like an unknown type.
  switch (p->nType) {
    // Join and share-peer answers count as tracker lists, so a short one makes PeerJoinACK ask the
    // tracker again at once.
    case TEE_PEER_JOIN_ACK:
    case TEE_PEER_SHARE_PEER_ACK:
      if (auto* list = dynamic_cast<CPeerListPacket*>(p)) return PeerJoinACK(*list, true);
      break;
    case TEE_PEER_MEMBER_ACK:
      // A member's answer to a member request is never followed by a tracker call.
      if (auto* list = dynamic_cast<CPeerListPacket*>(p)) return PeerJoinACK(*list, false);
      break;
    case TEE_PEER_PING:
      if (auto* ping = dynamic_cast<CPeerPingPongPacket*>(p)) return ProcessPing(*ping, from);
      break;
    case TEE_PEER_PONG:
      if (auto* pong = dynamic_cast<CPeerPingPongPacket*>(p)) return ProcessPong(*pong, from);
      break;
    case TEE_PEER_GOSSIP:
      if (auto* gossip = dynamic_cast<CPeerGossipPacket*>(p)) return ProcessGossip(*gossip, from);
      break;
    case TEE_PEER_MEMBER_REQ:
      if (auto* req = dynamic_cast<CPeerRequestPacket*>(p)) return ProcessRequest(*req, from);
      break;
    case TEE_NAT_TRANS_CMD:
      if (auto* cmd = dynamic_cast<CNatTransCmdPkt*>(p)) return ProcessNatTransCmdPacket(*cmd);
      break;
    default:
      break;
  }
  return 0;
}

// Strangers are looked up by exact identifier only; a known pinger gets its source port taken
// over, its slot, capacity and last-heard tick refreshed, and a pong back.
int CMemberManager::ProcessPing(const CPeerPingPongPacket& ping, const CInetAddr& from) {
  const CPeerBase peer = PeerFromRecord(ping.Peer);
  const CGuid& id = peer.GetGuid();
  const uint32_t now = tee_get_tick_count();
  CPeerMember* m = FindMember(id, false);
  if (!m) {
    // While the map holds kMaxMembers or more, a ping from an unknown peer is refused and gets no
    // pong.
    if (m_Members.size() >= kMaxMembers) return -1;
    // A stranger's record is only believed when the ping comes from one of the addresses it
    // names: otherwise anyone could make this node ping a third party for a minute.
    if (from.GetIp() != id.pubip && from.GetIp() != id.priip) return -1;
    m = AddMember(peer, ping.nFirstSlot, ping.nCapacity);
    // AddMember can still refuse, for an all-zero or own identifier.
    if (!m) return -1;
    RefreshAddr(*m, from);
    TEE_CONSOLE("ProcessPing add member:%s:%u\n", m->PublicIpText().c_str(), m->GetPubUdpPort());
  } else {
    RefreshAddr(*m, from);
  }
  // Every ping overwrites the first slot and capacity and resets the silence clock that IsDead
  // measures against kSilentMs.
  m->m_nFirstSlot = ping.nFirstSlot;
  m->m_nCapacity = ping.nCapacity;
  m->m_nLastHeard = now;
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  // The pong echoes the ping's sequence number and goes to the address the ping came from, not to
  // the member's stored address.
  auto pong = tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PONG, hash, ping.nSeq, m_nOwnFirstSlot, m_nOwnCapacity,
                                                   m_pParts->node->OwnRecord());
  return Send(std::move(pong), from);
}

int CMemberManager::ProcessPong(const CPeerPingPongPacket& pong, const CInetAddr& from) {
  const CGuid id = FromGuidRecord(pong.Peer.guid);
  // Unlike ProcessPing, this lookup also tries the identifier variant, so a pong can match a
  // member stored under either form.
  CPeerMember* m = FindMember(id);
  if (!m) {
    if (Traced()) {
      TEE_CONSOLE("ProcessPong :Receive not my member's PONG! From %s:%d:%s\n", from.IpText().c_str(), from.GetPort(),
                  id.ToText().c_str());
    }
    return -1;
  }
  const uint32_t now = tee_get_tick_count();
  RefreshAddr(*m, from);
  m->m_nLastAnswer = now;
  if (m->m_nFirstAnswer == 0) m->m_nFirstAnswer = now;
  // The time is measured from m_nLastPing, which NoteContact also moves, so it spans the latest
  // ping or contact. For example, a last ping at 5000 and a pong at 5120 give 120; a missing ping
  // tick or a pong in the same tick gives 0, which is stored as 10.
  const uint32_t rtt = m->m_nLastPing == 0 ? 0 : now - m->m_nLastPing;
  // The stored value is clamped because m_nRtt is signed 32-bit, and by the line above it is never
  // 0.
  m->m_nRtt = rtt == 0 ? 10 : static_cast<int32_t>(std::min<uint32_t>(rtt, INT32_MAX));
  PassRttToPartner(*m, from, m->m_nRtt);
  m->m_nLastHeard = now;
  m->m_nFirstSlot = pong.nFirstSlot;
  m->m_nCapacity = pong.nCapacity;
  // The first answer moves a member out of NULL_BE, so IsDead stops counting its unanswered pings
  // and applies the silence, drop and recycle rules instead.
  if (m->m_nState == kNullBe) {
    m->m_nState = kInitBe;
    // The member answered: a pipelining node asks it to be a partner now rather than at
    // the next partner search (up to two seconds on).
    if (Pipelined() && m_pParts->partners && !GameComplete()) m_pParts->partners->GetMorePartners();
  }
  return 0;
}

// The member reached this node first, so it is treated as answered even though no pong arrived.
int CMemberManager::ReversePing(const CGuid& id, uint16_t port) {
  CPeerMember* m = FindMember(id);
  if (!m) {
    TEE_CONSOLE("ReversePing :Receive not my member's ReversePing! From :%d:%s\n", port, id.ToText().c_str());
    return -1;
  }
  const uint32_t now = tee_get_tick_count();
  // A server is reached over TCP at its known port; only an ordinary peer's UDP port moves.
  if (!m->IsServer()) m->SetPubUdpPort(port);
  m->m_nLastAnswer = now;
  if (m->m_nFirstAnswer == 0) m->m_nFirstAnswer = now;
  // No round trip was timed here, so the same fixed 10 ms that ProcessPong stores for an
  // unmeasured reply is used.
  m->m_nRtt = 10;
  // The partner manager gets the member's address as AddrOf computes it after the port update
  // above.
  PassRttToPartner(*m, AddrOf(*m), 10);
  m->m_nLastHeard = now;
  if (m->m_nState == kNullBe) m->m_nState = kInitBe;
  return 0;
}

int CMemberManager::ProcessGossip(const CPeerGossipPacket& gossip, const CInetAddr& from) {
  // Gossip is only ever started with a time-to-live of 6; one that arrives spent is dropped.
  if (gossip.nTtl == 0) return -1;
  const CPeerBase origin = PeerFromRecord(gossip.Peer);
  const CGuid& id = origin.GetGuid();
  const uint32_t now = tee_get_tick_count();
  // Gossip about a known member refreshes only its port, its last-heard tick and its first slot;
  // its capacity keeps its previous value.
  if (CPeerMember* m = FindMember(id, false)) {
    RefreshAddr(*m, from);
    m->m_nLastHeard = now;
    m->m_nFirstSlot = gossip.nFirstSlot;
  } else if (m_Members.size() < kMaxMembers) {
    if (CPeerMember* added = AddMember(origin, gossip.nFirstSlot, gossip.nCapacity)) {
      RefreshAddr(*added, from);
      TEE_CONSOLE("ProcessGossip add member:%s:%u\n", added->PublicIpText().c_str(), added->GetPubUdpPort());
    }
  }
  // A time-to-live of 1 marks the last hop: the origin is recorded but not passed on. A walk
  // started at kGossipTtl 6 therefore reaches at most six nodes.
  if (gossip.nTtl == 1) return 0;
  // RandomMember returns null when its random pick is a server or has not answered; the walk then
  // stops here without trying another member.
  CPeerMember* next = RandomMember();
  if (!next) return 0;
  // Forwarding to a member is held back if it got gossip within the last 999 ms; the walk is never
  // sent back to the origin, although it may go back to the peer that sent it.
  if (!Passed(now, next->m_nLastGossip, 999) || next->GetGuid() == id) return 0;
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  // The forwarded packet keeps the origin's record, slot and capacity and lowers the time-to-live
  // by one, for example 6 to 5.
  auto fwd = tovrek::MakeRef<CPeerGossipPacket>(hash, gossip.nTtl - 1, gossip.nFirstSlot, gossip.nCapacity, gossip.Peer);
  // This stamp is shared with SendGossip, so forwarding to a member also holds off this node's own
  // gossip to it for kGossipPerMemberMs.
  next->m_nLastGossip = now;
  return Send(std::move(fwd), AddrOf(*next));
}

int CMemberManager::ProcessRequest(const CPeerRequestPacket& req, const CInetAddr& from) {
  const CGuid id = FromGuidRecord(req.Peer.guid);
  // A member request carries no first slot, and only a peer ahead of this one would be
  // taken from it: a stranger's request is answered but does not make it a member.
  if (CPeerMember* m = FindMember(id, false)) {
    RefreshAddr(*m, from);
    m->m_nLastHeard = tee_get_tick_count();
  }
  // Up to 60 answered members nearest the requester's identifier are taken, with servers still
  // among them.
  std::vector<CPeerMember*> near = SelectNearestMembers(id, 60, 1);
  if (near.size() > 30) {
    // A Fisher-Yates shuffle keeps a random 30 of them; for example, 45 found become 30, and
    // removing servers afterwards can leave fewer.
    for (size_t i = near.size() - 1; i > 0; --i) std::swap(near[i], near[m_pRandom->Below(static_cast<uint32_t>(i + 1))]);
    near.resize(30);
  }
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto answer = tovrek::MakeRef<CPeerListPacket>(TEE_PEER_MEMBER_ACK, hash);
  for (const CPeerMember* m : near) {
    if (!m->IsServer()) answer->AddPeer(ToPeerRecord(*m));
  }
  // No answer is sent when every chosen member was a server or none was found.
  if (answer->Peers().empty()) return -1;
  return Send(std::move(answer), from);
}

int CMemberManager::PeerJoinACK(const CPeerListPacket& list, bool fromTracker) {
  const auto& peers = list.Peers();
  if (fromTracker) {
    TEE_CONSOLE("[PeerJoinACK]:return :%u \n", static_cast<uint32_t>(peers.size()));
  } else {
    TEE_CONSOLE("[ResponseACK]:return :%u \n", static_cast<uint32_t>(peers.size()));
  }
  // Answered members that advertise no free places are dropped into the dead list first, so this
  // same list cannot bring them back.
  PurgeFullMembers();
  const CGuid own = FromGuidRecord(m_pParts->node->OwnRecord().guid);
  for (const PeerRecord& rec : peers) {
    const CPeerBase peer = PeerFromRecord(rec);
    const CGuid& id = peer.GetGuid();
    // Peers already known by exact identifier, this node itself, or anyone still in the dead list
    // are skipped.
    if (FindMember(id, false) || id == own || m_DeadList.count(id)) continue;
    // A new member starts with first slot 0 and the default capacity until its first ping or pong
    // replaces them.
    CPeerMember* m = AddMember(peer, 0, kDefaultCapacity);
    // A pipelining node meets new members at once instead of at the next member pass.
    if (m && Pipelined()) SendPing(*m, tee_get_tick_count());
    if (m && !fromTracker) {
      TEE_CONSOLE("CMemberManager::ProcessResponse() add %s:%d  %s:%d \n", m->PublicIpText().c_str(),
                  m->GetPubUdpPort(), m->PrivateIpText().c_str(), m->GetPriUdpPort());
    }
  }
  // A tracker list with fewer than 20 peers makes this node ask the tracker again straight away.
  if (fromTracker && peers.size() < 20) m_pParts->owner->GetPeerListFromTracker();
  return 0;
}

int CMemberManager::ProcessNatTransCmdPacket(const CNatTransCmdPkt& cmd) {
  // The tracker names the address directly. The ping carries the fixed kNatPingSeq instead of a
  // member's ping count, and no member is added or changed here.
  const CInetAddr to(cmd.nPeerIp, cmd.nPeerPort);
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto ping = tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, hash, kNatPingSeq, m_nOwnFirstSlot, m_nOwnCapacity,
                                                   m_pParts->node->OwnRecord());
  TEE_CONSOLE("ProcessNatTransCmdPacket %s:%d\n", to.IpText().c_str(), to.GetPort());
  return Send(std::move(ping), to);
}

void CMemberManager::RefreshAddr(CPeerMember& m, const CInetAddr& from) {
  // Only UDP sources say anything about a member's UDP port; the IPs themselves come from the
  // identifier and never change.
  if (from.IsTcp()) return;
  const CGuid& g = m.GetGuid();
  // The public address is checked before the private one, and only a port that differs is
  // replaced.
  if (g.pubip == from.GetIp() && m.GetPubUdpPort() != from.GetPort()) {
    TEE_CONSOLE("Member Will Reset Public Addr UDP Port:(%s) form:%u to %u\n", m.PublicIpText().c_str(),
                m.GetPubUdpPort(), from.GetPort());
    m.SetPubUdpPort(from.GetPort());
  } else if (g.priip == from.GetIp() && m.GetPriUdpPort() != from.GetPort()) {
    TEE_CONSOLE("Member Will Reset Private Addr UDP Port:(%s) form:%u to %u\n", m.PrivateIpText().c_str(),
                m.GetPriUdpPort(), from.GetPort());
    m.SetPriUdpPort(from.GetPort());
  }
}

void CMemberManager::PassRttToPartner(const CPeerMember& m, const CInetAddr& from, int32_t rtt) {
  // Without a partner manager the round-trip time is kept only in the member.
  if (m_pParts->partners) m_pParts->partners->SetPartnerRtt(m.GetGuid(), from, rtt);
}

void CMemberManager::PurgeFullMembers() {
  const uint32_t now = tee_get_tick_count();
  for (auto it = m_Members.begin(); it != m_Members.end();) {
    const CPeerMember& m = *it->second;
    // These are members that answered but advertise a capacity of 0; they wait the shorter
    // kDeadWaitMs, and this node's own free places are not touched.
    if (m.m_nState == kInitBe && m.m_nCapacity == 0) {
      m_DeadList[it->first] = DeadEntry{now, kDeadWaitMs};
      // erase returns the next iterator, so the walk goes on without touching the erased node.
      it = m_Members.erase(it);
    } else {
      ++it;
    }
  }
  SyncCounter();
}

// --- members -----------------------------------------------------------------------------

CPeerMember* CMemberManager::AddMember(const CPeerBase& peer, uint32_t firstSlot, uint32_t capacity) {
  const CGuid& id = peer.GetGuid();
  // The all-zero identifier is refused outright, whatever its addresses.
  if (id.IsZero()) return nullptr;
  if (id == FromGuidRecord(m_pParts->node->OwnRecord().guid)) return nullptr;
  // This refuses only above kMaxMembers; the ping and gossip paths stop at kMaxMembers by their
  // own checks.
  if (m_Members.size() > kMaxMembers) return nullptr;
  if (m_Members.count(id)) return nullptr;
  // The creation tick drives the kRecycleMs limit in IsDead and the kNatAfterMs delay before NAT
  // requests.
  auto member = std::make_unique<CPeerMember>(peer, tee_get_tick_count());
  member->m_nFirstSlot = firstSlot;
  member->m_nCapacity = capacity;
  // The returned pointer stays valid until the entry is erased by DeleteMember, PurgeFullMembers
  // or the destructor, because map nodes do not move.
  CPeerMember* raw = member.get();
  m_Members.emplace(id, std::move(member));
  SyncCounter();
  return raw;
}

CPeerMember* CMemberManager::FindMember(const CGuid& id, bool variant) {
  auto it = m_Members.find(id);
  // The variant lookup runs only when the exact identifier is missing.
  if (it == m_Members.end() && variant) it = m_Members.find(GuidVariant(id));
  return it == m_Members.end() ? nullptr : it->second.get();
}

const CPeerMember* CMemberManager::FindMember(const CGuid& id, bool variant) const {
  // The non-const overload only reads the map, so casting away const here changes nothing.
  return const_cast<CMemberManager*>(this)->FindMember(id, variant);
}

void CMemberManager::SetMemberState(const CGuid& id, uint32_t state) {
  CPeerMember* m = FindMember(id);
  if (!m) return;
  const uint32_t old = m->m_nState;
  // Becoming a partner uses up one of this node's free places, never below 0; going from partner
  // back to INIT_BE gives one back, never above the limit. For example, with a limit of 20, the
  // count goes 20 to 19 and back to 20. Leaving the partner state for any other state gives
  // nothing back.
  if (state == kPartnerP && old != kPartnerP && m_nOwnCapacity > 0) --m_nOwnCapacity;
  if (old == kPartnerP && state == kInitBe && m_nOwnCapacity < m_nCapacityLimit) ++m_nOwnCapacity;
  if (state == kWillBe && old != kWillBe) {
    // Entering WILL_BE starts the identity round now, so SendIdentityRequest waits more than 999
    // ms before its first request, and up to kIdentityMaxRequests follow.
    m->m_nIdentityTick = tee_get_tick_count();
    m->m_nIdentityCount = 0;
  }
  if (state == kInitBe) m->m_nIdentityCount = 0;
  m->m_nState = state;
}

void CMemberManager::MarkPartnerDropped(const CGuid& id) {
  // For the next kDropGraceMs, IsDead treats this member as dead if it is in INIT_BE.
  if (CPeerMember* m = FindMember(id)) m->m_nDropped = tee_get_tick_count();
}

uint32_t CMemberManager::GetMemberState(const CGuid& id) const {
  const CPeerMember* m = FindMember(id);
  return m ? m->m_nState : 0;
}

uint32_t CMemberManager::GetMemberCapacity(const CGuid& id) const {
  const CPeerMember* m = FindMember(id);
  return m ? m->m_nCapacity : 0;
}

int32_t CMemberManager::GetMemberRtt(const CGuid& id) const {
  const CPeerMember* m = FindMember(id);
  // -1 means the member is not known; a known member's value is whatever it holds, which
  // ProcessPong and ReversePing set.
  return m ? m->m_nRtt : -1;
}

void CMemberManager::NoteContact(const CGuid& id, uint32_t tick) {
  // Moving m_nLastPing delays the next ping by kPingEveryMs and makes the next pong's round-trip
  // time count from this tick.
  if (CPeerMember* m = FindMember(id)) m->m_nLastPing = tick;
}

void CMemberManager::NoteRequest(const CGuid& id, uint32_t tick) {
  // A fresh last-heard tick holds off the kSilentMs rule and keeps the member admissible to mode 0
  // for kFreshMs.
  if (CPeerMember* m = FindMember(id)) m->m_nLastHeard = tick;
}

void CMemberManager::WakeUp(const CInetAddr& addr) {
  const uint32_t ip = addr.GetIp();
  // Only the first entry whose public or private IP matches is removed, and the method returns at
  // once because erase invalidates it; other entries with the same IP stay.
  for (auto it = m_DeadList.begin(); it != m_DeadList.end(); ++it) {
    if (it->first.pubip == ip || it->first.priip == ip) {
      m_DeadList.erase(it);
      return;
    }
  }
}

void CMemberManager::GetJoinId(CGuid* out, uint16_t joinKind) const {
  if (!out) return;
  // A left join centres on the smallest member identifier and a right join on the largest; with no
  // members, or any other kind, it centres on this node's own identifier.
  if (!m_Members.empty() && joinKind == TEE_PEER_JOIN_LEFT_REQ) {
    *out = m_Members.begin()->first;
  } else if (!m_Members.empty() && joinKind == TEE_PEER_JOIN_RIGHT_REQ) {
    *out = m_Members.rbegin()->first;
  } else {
    *out = FromGuidRecord(m_pParts->node->OwnRecord().guid);
  }
}

// Two iterators walk outward from the first key not below target, and GuidNearer chooses the side
// to step at each turn. Every visited member uses up a step, but only admitted ones count toward
// count, so the walk ends at count picks or when both ends are reached.
std::vector<CPeerMember*> CMemberManager::SelectNearestMembers(const CGuid& target, uint32_t count, int mode) {
  std::vector<CPeerMember*> out;
  const uint32_t now = tee_get_tick_count();
  auto admit = [&](const CPeerMember& m) {
    // Mode 0 leaves out partners, WILL_BE and unanswered members; an INIT_BE peer must have been
    // heard within kFreshMs, while servers need no recent contact.
    if (mode == 0) return m.m_nState == kInitBe && (m.IsServer() || now - m.m_nLastHeard <= kFreshMs);
    if (mode == 1) return m.m_nState != kNullBe;
    return true;
  };
  auto right = m_Members.lower_bound(target);
  auto left = right;  // the next candidate on the left is std::prev(left)
  while (out.size() < count) {
    const bool hasRight = right != m_Members.end();
    const bool hasLeft = left != m_Members.begin();
    if (!hasRight && !hasLeft) break;
    CPeerMember* pick = nullptr;
    if (hasRight && (!hasLeft || GuidNearer(right->first, std::prev(left)->first, target))) {
      pick = right->second.get();
      ++right;
    } else {
      --left;
      pick = left->second.get();
    }
    if (admit(*pick)) out.push_back(pick);
  }
  return out;
}

std::vector<CPeerMember*> CMemberManager::SelectCandidates(const CGuid& target, uint32_t count) {
  // For example, count 5 asks for up to 10. If 8 are found, they are shuffled and 5 kept; if 4 are
  // found, all 4 are returned in nearness order, unshuffled.
  std::vector<CPeerMember*> v = SelectNearestMembers(target, 2 * count, 0);
  if (v.size() > count) {
    for (size_t i = v.size() - 1; i > 0; --i) std::swap(v[i], v[m_pRandom->Below(static_cast<uint32_t>(i + 1))]);
    v.resize(count);
  }
  return v;
}

CPeerMember* CMemberManager::RandomMember() {
  if (m_Members.empty()) return nullptr;
  auto it = m_Members.begin();
  // The pick is uniform over all members; std::advance on a map steps one node at a time.
  std::advance(it, m_pRandom->Below(static_cast<uint32_t>(m_Members.size())));
  CPeerMember* m = it->second.get();
  // A server or unanswered pick yields null rather than a retry, so callers can get null while
  // eligible members exist.
  return !m->IsServer() && m->m_nState != kNullBe ? m : nullptr;
}

void CMemberManager::SetPartnerCapacity(uint32_t limit) {
  // Both the ceiling and the current free places are reset, so partners counted before are
  // forgotten.
  m_nCapacityLimit = limit;
  m_nOwnCapacity = limit;
}

// --- maintenance -------------------------------------------------------------------------

bool CMemberManager::IsDead(const CPeerMember& m, uint32_t now) {
  // Servers never die by these rules; they leave only through DeleteMember if one of the rules
  // ever matches.
  if (m.IsServer()) return false;
  // Every SendPing raises the count, so a member that never answers dies at its 21st ping, roughly
  // a minute at kPingEveryMs.
  if (m.m_nState == kNullBe) return m.m_nPingCount > kMaxUnansweredPings;
  if (m.m_nState == kInitBe) {
    // Partners and WILL_BE members fall through to false; m_nDropped 0 means the member was never
    // dropped.
    return now - m.m_nLastHeard > kSilentMs || (m.m_nDropped != 0 && now - m.m_nDropped < kDropGraceMs) ||
           now - m.m_nCreated > kRecycleMs;
  }
  return false;
}

void CMemberManager::DeleteMember(std::map<CGuid, std::unique_ptr<CPeerMember>>::iterator it, uint32_t now) {
  // A deleted server is only logged, not put in the dead list, so any peer list can bring it back
  // at once.
  const CPeerMember& m = *it->second;
  if (m.IsServer()) {
    TEE_CONSOLE("Member: BC(%s) long time no respons so delete\n", m.PublicIpText().c_str());
  } else {
    TEE_CONSOLE("Member:%s long time no respons so delete\n", m.PublicIpText().c_str());
    // A partner lost here gives its place back, as SetMemberState does for a partner that returns
    // to INIT_BE.
    if (m.m_nState == kPartnerP && m_nOwnCapacity < m_nCapacityLimit) ++m_nOwnCapacity;
    // A member that never answered is kept out for kDeadWaitSilentMs, 30 minutes; one that
    // answered for kDeadWaitMs, one minute.
    m_DeadList[it->first] = DeadEntry{now, m.m_nState == kNullBe ? kDeadWaitSilentMs : kDeadWaitMs};
  }
  // The counter is not synced here; Maintain syncs once after its loop.
  m_Members.erase(it);
}

int CMemberManager::Maintain() {
  const uint32_t now = tee_get_tick_count();
  const uint32_t count = static_cast<uint32_t>(m_Members.size());
  // The two positions are drawn against the size before deletions, and pos advances past deleted
  // members too, so a chosen position that is deleted sends nothing this pass.
  const uint32_t first = count ? m_pRandom->Below(count) : 0;
  const uint32_t second = count ? m_pRandom->Below(count) : 0;
  const bool complete = GameComplete();
  if (!complete) {
    if (CPeerMember* m = RandomMember()) {
      // This up-front request and the one in the loop share the manager-wide kMemberReqEveryMs
      // limit, so at most one goes out per pass.
      SendMemberRequest(*m, now);
    } else if (m_Members.empty()) {
      TEE_CONSOLE("Game:%u : no member.\n", m_pParts->owner->GetGameId());
    }
  }
  // Members behind this node's own public IP are never sent NAT requests.
  const uint32_t ownPub = m_pParts->node->OwnRecord().guid.pubip;
  uint32_t live = 0;
  uint32_t pos = 0;
  for (auto it = m_Members.begin(); it != m_Members.end(); ++pos) {
    CPeerMember& m = *it->second;
    if (IsDead(m, now)) {
      auto next = std::next(it);
      DeleteMember(it, now);
      it = next;
      continue;
    }
    const CGuid& g = m.GetGuid();
    // A NAT request goes to a member that never answered, whose public and private IPs differ,
    // that is not a server, and that is older than kNatAfterMs; SendNatRequest still caps the
    // tries and their spacing.
    if (m.m_nFirstAnswer == 0 && g.pubip != g.priip && g.pubip != ownPub && !m.IsServer() &&
        now - m.m_nCreated > kNatAfterMs) {
      SendNatRequest(m, now);
    }
    if (m.m_nState == kWillBe) {
      // After kIdentityMaxRequests unanswered identity requests, about 30 seconds at one per
      // second, the member falls back to INIT_BE.
      if (m.m_nIdentityCount >= kIdentityMaxRequests) {
        SetMemberState(g, kInitBe);
      } else {
        SendIdentityRequest(m, now);
      }
    }
    if (!m.IsServer()) {
      SendPing(m, now);
      if (pos == second) SendGossip(m, now);
      if (pos == first) SendMemberRequest(m, now);
    } else if (m.m_nState == kNullBe) {
      SendPing(m, now);
    }
    // Live members include servers that have answered.
    if (m.m_nState != kNullBe) ++live;
    ++it;
  }
  for (auto it = m_DeadList.begin(); it != m_DeadList.end();) {
    // An entry goes once its wait has fully passed; for example, died at 10000 with a 60000 wait,
    // it is removed at the first pass after 70000.
    if (it->second.waitMs < now - it->second.died) {
      it = m_DeadList.erase(it);
    } else {
      ++it;
    }
  }
  m_nLive = live;
  SyncCounter();
  // The tracker is asked for more only while the game is still downloading.
  if (live < kWantLiveMembers && !complete) m_pParts->owner->GetPeerListFromTracker();
  return 0;
}

// --- sending -----------------------------------------------------------------------------

int CMemberManager::SendPing(CPeerMember& m, uint32_t now) {
  // The first ping always goes; later ones need more than kPingEveryMs - 1 ms since the last ping.
  // The sequence number sent is the ping count before it is raised.
  if (m.m_nPingCount != 0 && !Passed(now, m.m_nLastPing, kPingEveryMs - 1)) return -1;
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto ping = tovrek::MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, hash, m.m_nPingCount, m_nOwnFirstSlot,
                                                   m_nOwnCapacity, m_pParts->node->OwnRecord());
  m.m_nLastPing = now;
  ++m.m_nPingCount;
  return Send(std::move(ping), AddrOf(m));
}

int CMemberManager::SendGossip(CPeerMember& m, uint32_t now) {
  // Servers never get gossip; this node's own record starts a new walk at kGossipTtl.
  if (m.IsServer() || !Passed(now, m.m_nLastGossip, kGossipPerMemberMs - 1)) return -1;
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto gossip = tovrek::MakeRef<CPeerGossipPacket>(hash, kGossipTtl, m_nOwnFirstSlot, m_nOwnCapacity,
                                                   m_pParts->node->OwnRecord());
  m.m_nLastGossip = now;
  return Send(std::move(gossip), AddrOf(m));
}

int CMemberManager::SendMemberRequest(CPeerMember& m, uint32_t now) {
  if (m.IsServer() || m.m_nState == kNullBe) return -1;
  // The manager-wide limit and the per-member limit must both have passed, and both stamps are set
  // on sending.
  if (!Passed(now, m_nLastMemberReq, kMemberReqEveryMs - 1) || !Passed(now, m.m_nLastMemberReq, kMemberReqPerMemberMs - 1)) {
    return -1;
  }
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto req = tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_MEMBER_REQ, hash, m_pParts->node->OwnRecord());
  m_nLastMemberReq = now;
  m.m_nLastMemberReq = now;
  TEE_CONSOLE("-----------------------------------Send member request to :%s\n", m.PublicIpText().c_str());
  return Send(std::move(req), AddrOf(m));
}

int CMemberManager::SendIdentityRequest(CPeerMember& m, uint32_t now) {
  // m_nIdentityTick is set on entering WILL_BE, so requests come about one second apart starting a
  // second later.
  if (!Passed(now, m.m_nIdentityTick, kIdentityEveryMs - 1)) return -1;
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto req = tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, hash, m_pParts->node->OwnRecord());
  m.m_nIdentityTick = now;
  ++m.m_nIdentityCount;
  const CInetAddr to = AddrOf(m);
  TEE_CONSOLE("send to %s-%d TEE_PEER_IDENTITY_REQ\n", to.IpText().c_str(), to.GetPort());
  return Send(std::move(req), to);
}

int CMemberManager::SendNatRequest(CPeerMember& m, uint32_t now) {
  // At most kNatMaxRequests tries per member, at least kNatEveryMs apart.
  if (m.m_nNatCount >= kNatMaxRequests || !Passed(now, m.m_nLastNat, kNatEveryMs - 1)) return -1;
  const CInetAddr tracker = m_pParts->node->NextTrackerAddr();
  if (!tracker.IsValid()) {
    TEE_CONSOLE("SendNatTransReqPacket no Tracker found!\n");
    // With no tracker, neither the count nor the stamp advances, so the next pass tries again.
    return -1;
  }
  const PeerRecord own = m_pParts->node->OwnRecord();
  // The time since the previous try is used only in the log line.
  const uint32_t since = m.m_nLastNat == 0 ? 0 : now - m.m_nLastNat;
  TEE_CONSOLE("NAT REQ:From %s:%d===BY=>", IpToText(own.guid.pubip).c_str(), own.pubUdpPort);
  TEE_CONSOLE("%s:%u TO=>", tracker.IpText().c_str(), tracker.GetPort());
  TEE_CONSOLE("%s:%d PingSeq:%u PreNAT:%u out_num:%u\n", m.PublicIpText().c_str(), m.GetPubUdpPort(), m.m_nPingCount,
              since, m.m_nNatCount);
  // The tracker is told this node's public IP and UDP port and the member's public IP and UDP
  // port.
  auto req = tovrek::MakeRef<CNatTransReqPkt>(own.guid.pubip, own.pubUdpPort, m.GetGuid().pubip, m.GetPubUdpPort());
  m.m_nLastNat = now;
  ++m.m_nNatCount;
  return Send(std::move(req), tracker);
}

int CMemberManager::Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to) {
  return m_pParts->node->SendPacket(std::move(packet), to, kProtoUdp);
}

CInetAddr CMemberManager::AddrOf(const CPeerBase& peer) const {
  // The address is chosen by PeerUdpAddr, which is given this node's public IP.
  return PeerUdpAddr(peer, m_pParts->node->OwnRecord().guid.pubip);
}

bool CMemberManager::GameComplete() const {
  // A shared game always counts as complete, which stops member requests and tracker refills; a
  // download is judged by its buffer manager when there is one, otherwise by the owner's status.
  if (m_pParts->owner && m_pParts->owner->IsShare()) return true;
  if (m_pParts->buffer) return m_pParts->buffer->IsFinished();
  return m_pParts->owner && m_pParts->owner->GetStatus() == IBufferOwner::kStatusDownloaded;
}

bool CMemberManager::Pipelined() const { return m_pParts && m_pParts->scheduler && m_pParts->scheduler->Pipelined(); }

bool CMemberManager::Traced() const {
  const uint32_t game = m_pParts->owner ? m_pParts->owner->GetGameId() : 0;
  // Tracing is on only for a nonzero game id that matches the shell's showSchGame setting.
  return game != 0 && m_pParts->node->Context().shell.showSchGame.load(std::memory_order_relaxed) == game;
}

void CMemberManager::SyncCounter() {
  if (!m_pParts || !m_pParts->node) return;
  const int32_t now = static_cast<int32_t>(m_Members.size());
  if (now == m_nCounted) return;
  // Only the difference is added. For example, counted 7 and now 9 adds 2, so the engine counter
  // stays the sum over all managers.
  m_pParts->node->Context().counters.members.fetch_add(now - m_nCounted, std::memory_order_relaxed);
  m_nCounted = now;
}

void CMemberManager::PrintMembers() const {
  const uint32_t now = tee_get_tick_count();
  TEE_CONSOLE(
      "|    GuidIp     |T_Port|U_Port|    privat     |T_Port|U_Port|LastSeqNo|    RTT   |ConnState|FirstSlot|"
      "LeftPartnerP|\n");
  for (const auto& [id, m] : m_Members) {
    TEE_CONSOLE("|%15s|T%5u-U%5u|%15s|T%5u-U%5u|%9u|%10u|%9s|%9u|%12u|%s\n", m->PublicIpText().c_str(),
                m->GetPubTcpPort(), m->GetPubUdpPort(), m->PrivateIpText().c_str(), m->GetPriTcpPort(),
                m->GetPriUdpPort(), m->m_nPingCount, static_cast<uint32_t>(m->m_nRtt), MemberStateName(m->m_nState), 0u,
                m->m_nCapacity, id.ToText().c_str());
  }
  TEE_CONSOLE("Total Member:%u My first slot %d, my partner p left %d.\n", static_cast<uint32_t>(m_Members.size()),
              static_cast<int>(m_nOwnFirstSlot), static_cast<int>(m_nOwnCapacity));
  TEE_CONSOLE("\n|    PUB Ip      |   privat     |Dead Time| Wait Time\n");
  for (const auto& [id, dead] : m_DeadList) {
    // Times are shown in whole seconds, truncated; for example, 59999 ms shows as 59.
    TEE_CONSOLE("|%15s|%15s|%uSconds|%uSconds\n", IpToText(id.pubip).c_str(), IpToText(id.priip).c_str(),
                (now - dead.died) / 1000, dead.waitMs / 1000);
  }
}
