/*
 * Keeps the partners of one game, keyed by identifier, and keeps the member manager's view of each
 * one in step with them. Partners join in three ways: a peer's identity request makes it a passive
 * partner, an accepting answer to this node's own request makes it an active one, and a server
 * candidate becomes active at once over TCP with no handshake. Buffer map packets are OR-merged
 * into each partner's snapshot, and a pipelining scheduler is told about each merged map. Maintain
 * drives the periodic work: rate smoothing, removing dead partners, searching for more and asking
 * for fresh maps. m_nActive counts the active entries and must move with every insert or removal
 * of one.
 */
#include "swarm/partner_manager.h"

#include "swarm/scheduler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "node/node_services.h"
#include "node/peer_wire.h"
#include "protocol/data_packets.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_task.h"
#include "swarm/engine_random.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/member_manager.h"
#include "swarm/peer_member.h"
#include "swarm/swarm_parts.h"

namespace {

// The protocol code passed to the node's SendPacket by every send in this file.
constexpr int kProtoUdp = 1;

// A zero tick means the action never happened, so it counts as passed at once. The unsigned
// subtraction survives the tick counter wrapping: with now=5 and tick=0xFFFFFFFE the difference is
// 7.
bool Passed(uint32_t now, uint32_t tick, uint32_t ms) { return tick == 0 || now - tick > ms; }

// Truncates to whole KiB: 1536 bytes gives 1.
uint32_t Kb(uint64_t bytes) { return static_cast<uint32_t>(bytes >> 10); }

}  // namespace

// Every timer starts at creation, so the first smoothing, sweep, replacement and map pass each
// wait a full period. Maintain still searches at once while there are no partners.
CPartnerManager::CPartnerManager(const SwarmParts* parts, CEngineRandom* random) : m_pParts(parts), m_pRandom(random) {
  const uint32_t now = tee_get_tick_count();
  m_nLastSmooth = m_nReservedTick = m_nLastReplace = m_nLastSweep = m_nLastSearch = m_nLastBmPass = m_nCreated = now;
}

CPartnerManager::~CPartnerManager() = default;

// --- packets -----------------------------------------------------------------------------

int CPartnerManager::HandlePacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& from) {
  // A null packet is ignored. Every path returns 0, whether or not the packet was handled.
  if (!packet) return 0;
  CPacketBase* p = packet.get();
  // Dispatch is by the type field, and the dynamic_cast then checks the class. A packet whose
  // class does not match its type is dropped without a word.
  switch (p->nType) {
    case TEE_PEER_BUFF_BM:
      if (auto* map = dynamic_cast<CBMPacket*>(p)) ProcessBufferMap(*map, from);
      break;
    case TEE_PEER_IDENTITY_REQ:
      if (auto* req = dynamic_cast<CPeerRequestPacket*>(p)) ProcessIdentityReq(*req, from);
      break;
    case TEE_PEER_IDENTITY_ACK:
      if (auto* ack = dynamic_cast<CPeerPartnerIdentityAckPacket*>(p)) ProcessIdentityAck(*ack, from);
      break;
    case TEE_PEER_PARTNER_CANCLE:
      if (auto* cancel = dynamic_cast<CReqBasePacket*>(p)) ProcessCanclePartner(*cancel, from);
      break;
    default:
      break;
  }
  return 0;
}

int CPartnerManager::ProcessIdentityReq(const CPeerRequestPacket& req, const CInetAddr& from) {
  CMemberManager* members = m_pParts->members;
  if (!members) return -1;
  const CPeerBase peer = PeerFromRecord(req.Peer);
  // Only a known member gets an answer. An unknown sender gets no reply and -1.
  const CPeerMember* m = members->FindMember(peer.GetGuid());
  if (!m) return -1;
  const CGuid id = m->GetGuid();
  const CGuid own = FromGuidRecord(m_pParts->node->OwnRecord().guid);
  uint8_t code;
  // The checks run in order: an existing partnership wins over a full node, and a full node wins
  // over the crossing-request rule.
  if (m_Partners.count(id)) {
    code = kAlreadyPartner;
  } else if (members->OwnCapacity() == 0) {
    code = kFull;
  } else if (m->State() != kWillBe) {
    code = kAccepted;
  } else {
    // Both sides asked each other: the lower identifier accepts, the other refuses, so
    // exactly one partnership comes out of it.
    code = own < id ? kAccepted : kRefused;
  }
  if (code == kAccepted) {
    const int32_t rtt = m->m_nRtt;
    // The requester becomes a passive partner. m_nActive is left alone because it counts only
    // active partners.
    CPeerPartner* p = Insert(CPeerBase(id, peer.GetPubTcpPort(), peer.GetPubUdpPort(), peer.GetPriTcpPort(),
                                       peer.GetPriUdpPort()),
                             from, kPartnerP);
    // Insert fails only on a duplicate identifier, which the count above has already ruled out. In
    // that case no answer is sent.
    if (!p) return -1;
    if (rtt >= 0) p->SetNetRTT(rtt);
    members->SetMemberState(id, kPartnerP);
    // A passive partner's map is asked for only when this node pipelines and still lacks blocks.
    if (Pipelined() && !GameComplete()) RequestBufferMap(*p, 0);
    TEE_CONSOLE("P_Partner %15s|%4u|%4u\n", p->PublicIpText().c_str(), p->GetPubUdpPort(), p->GetPubTcpPort());
  }
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto ack = tovrek::MakeRef<CPeerPartnerIdentityAckPacket>(hash, code, m_pParts->node->OwnRecord());
  // The answer goes to the address the request came from, with every code, refusals included, so
  // the asker can settle its member state.
  return Send(std::move(ack), from, kProtoUdp);
}

int CPartnerManager::ProcessIdentityAck(const CPeerPartnerIdentityAckPacket& ack, const CInetAddr& from) {
  CMemberManager* members = m_pParts->members;
  if (!members) return -1;
  const CPeerBase rec = PeerFromRecord(ack.Peer);
  const CPeerMember* m = members->FindMember(rec.GetGuid());
  if (!m) return -1;
  const CGuid id = m->GetGuid();
  // Looked up before the code is read, because an existing partnership changes how both
  // acceptances and refusals are handled.
  CPeerPartner* existing = FindPartnerById(id);
  const std::string ip = rec.PublicIpText();
  if (ack.nCode == kAccepted || ack.nCode == kAlreadyPartner) {
    // Only an answer to a request this node sent makes a partner: an unasked "accepted"
    // would let any member push itself past the active limit.
    if (!existing && m->State() != kWillBe) return -1;
    if (ack.nCode == kAlreadyPartner) TEE_CONSOLE("reject by partner(%15s) (exist in its partner map)\n", ip.c_str());
    if (!existing) {
      // A zero public port means none is known, so the private port is used instead.
      const uint16_t tcp = rec.GetPubTcpPort() ? rec.GetPubTcpPort() : rec.GetPriTcpPort();
      const uint16_t udp = rec.GetPubUdpPort() ? rec.GetPubUdpPort() : rec.GetPriUdpPort();
      const int32_t rtt = m->m_nRtt;
      CPeerPartner* p = Insert(CPeerBase(id, tcp, udp, rec.GetPriTcpPort(), rec.GetPriUdpPort()), from, kPartnerA);
      if (!p) return -1;
      if (rtt >= 0) p->SetNetRTT(rtt);
      // Besides server inserts in GetMorePartners, this is the only place that raises the active
      // count.
      ++m_nActive;
      members->SetMemberState(id, kPartnerA);
      // A pipelining node asks a new partner what it holds at once.
      if (Pipelined()) RequestBufferMap(*p, 0);
    } else {
      // Already partners the other way round (it asked too and this side accepted): the
      // member keeps the partnership's state, so the passive places stay counted right.
      members->SetMemberState(id, existing->GetState());
    }
    TEE_CONSOLE("A_Partner %15s|%4u|%4u\n", ip.c_str(), rec.GetPubUdpPort(), rec.GetPubTcpPort());
    return 0;
  }
  if (existing) {
    // Both asked at once and this side, the lower identifier, accepted: the refusal that
    // crosses that acceptance must not undo the partnership that exists now.
    members->SetMemberState(id, existing->GetState());
    return 0;
  }
  // A refusal with no partnership returns the member to the initial state and marks it dropped.
  // Its kWillBe state is gone, so a late acceptance from the same member is rejected.
  members->SetMemberState(id, kInitBe);
  members->MarkPartnerDropped(id);
  if (ack.nCode == kFull) {
    TEE_CONSOLE("reject by partner(%15s) (its left full)\n", ip.c_str());
  } else {
    TEE_CONSOLE("reject by partner(%15s) (normal)\n", ip.c_str());
  }
  return 0;
}

int CPartnerManager::ProcessCanclePartner(const CReqBasePacket& cancel, const CInetAddr& from) {
  const CGuid id = FromGuidRecord(cancel.Guid);
  auto it = m_Partners.find(id);
  if (it == m_Partners.end()) return -1;
  CPeerPartner& p = *it->second;
  // Anyone can write a partner's identifier into a cancel; only the partner may end it.
  if (!SentBy(p, from)) return -1;
  if (Traced()) {
    TEE_CONSOLE("ProcessCanclePartner %15s|%4u. SENT_BLOCK=%u, RECV_BLOCK=%u.", p.PublicIpText().c_str(),
                p.GetPubUdpPort(), Kb(p.m_nTotalSent), Kb(p.m_nTotalReceived));
  }
  // Forget also resets the member state and lowers the active count for an active partner.
  Forget(it);
  return 0;
}

// Returns the next iterator so callers can erase while walking the map. It sends nothing;
// CancelPartners sends the cancel before calling it.
CPartnerManager::PartnerMap::iterator CPartnerManager::Forget(PartnerMap::iterator it) {
  const CPeerPartner& p = *it->second;
  if (m_pParts->members) m_pParts->members->SetMemberState(p.GetGuid(), kInitBe);
  if (p.GetState() == kPartnerA && m_nActive > 0) --m_nActive;
  return m_Partners.erase(it);
}

int CPartnerManager::ProcessBufferMap(const CBMPacket& map, const CInetAddr& from) {
  const bool traced = Traced();
  if (traced) {
    TEE_CONSOLE("[%u] Recv BM %s:%u First Slot:%u\n", tee_task_current_id(), from.IpText().c_str(), from.GetPort(),
                map.nFirstSlot);
  }
  const uint32_t blocks = BlockCount();
  // Without a known block count, a map cannot be placed, so it is rejected.
  if (blocks == 0) return -1;
  const CGuid id = FromGuidRecord(map.Guid);
  CPeerPartner* p = FindPartnerById(id);
  // When the identifier is not found as given, it is looked up again in its GuidVariant form.
  if (!p) p = FindPartnerById(GuidVariant(id));
  if (!p || !SentBy(*p, from)) {
    if (traced) TEE_CONSOLE("UpdateBufferSnapshot not found//////////////////////\n");
    return -1;
  }
  const uint32_t begin = map.nFirstSlot;
  // A window that starts past the last block, or is empty, carries nothing usable.
  if (begin >= blocks || map.nWindow == 0) return -1;
  // Nothing past the game's last block is taken, and only the bytes the map carries are
  // read: slots the map claims but does not carry count as absent.
  const uint32_t window = std::min(map.nWindow, blocks - begin);
  // Bytes the packet does not carry stay zero, which is how missing slots come to count as absent.
  const uint32_t need = CBufferSnapshot::ByteLength(begin, window);
  std::vector<uint8_t> bits(need, 0);
  std::memcpy(bits.data(), map.Map.data(), std::min<size_t>(need, map.Map.size()));
  // Bits outside the window share bytes with it; combining whole bytes would take them in.
  bits.front() &= static_cast<uint8_t>(0xFFu >> (begin % 8));
  // Worked example with begin=10 and window=5: the front mask is 0xFF>>2 = 0x3F, lastBit is
  // (2+5-1)%8 = 6, and the back mask is 0xFE. When the window fits in one byte, both masks trim
  // that same byte.
  const uint32_t lastBit = (begin % 8 + window - 1) % 8;
  bits.back() &= static_cast<uint8_t>(0xFFu << (7 - lastBit));
  CBufferSnapshot piece;
  if (piece.Set(begin, window, bits.data()) != 0) return -1;
  CBufferSnapshot& own = p->BufferMap();
  // The partner's snapshot always spans the whole game. It is rebuilt empty if it is unset or
  // sized for another block count.
  if (own.Empty() || own.GetWinSize() != blocks) {
    if (own.Set(0, blocks, nullptr) != 0) return -1;
  }
  // OR-merging means a slot once reported stays set. Maps only accumulate and never clear a bit.
  own.AndOrXor(piece, CBufferSnapshot::kOr);
  p->m_nLastActive = tee_get_tick_count();
  p->m_nLastBMEndSlot = begin + window;
  // What it holds is known now: a pipelining scheduler asks it for data at once.
  if (Pipelined()) m_pParts->scheduler->OnPipeMap(p);
  if (traced) {
    uint32_t full = 0;
    own.GetFullCount(&full);
    TEE_CONSOLE("Task[%u] Recv BitMap From :%s:%u Begin:%u-Win:%u Total:%u LastBmpNum:%u\n",
                m_pParts->owner->GetGameId(), from.IpText().c_str(), from.GetPort(), begin, window, full,
                p->m_nLastBMEndSlot);
  }
  return 0;
}

int CPartnerManager::RequestBufferMap(CPeerPartner& p, uint32_t begin) {
  const CBufferSnapshot& map = p.BufferMap();
  // A full map cannot change any more, so no request is sent and the call counts as success.
  if (!map.Empty() && map.IsFull()) return 0;
  const uint32_t blocks = BlockCount();
  if (blocks == 0) return -1;
  const uint32_t now = tee_get_tick_count();
  // A pipelining node keeps partners' maps fresher: getters that trade blocks need to
  // know within a fraction of a second what the others got.
  if (!Passed(now, p.m_nLastBMReq, (Pipelined() ? kPipeBmRequestEveryMs : kBmRequestEveryMs) - 1)) return -1;
  // Resumes where the last map ended. Once that passes the final block, it wraps back to slot 0,
  // so later passes sweep the game again.
  uint32_t from = std::max(begin, p.m_nLastBMEndSlot);
  if (from >= blocks) from = 0;
  const CGuid& g = p.GetGuid();
  // A partner behind this node's own public address is reached on its private address and port.
  const CInetAddr to = g.pubip == OwnPubIp() ? CInetAddr(g.priip, p.GetPriUdpPort()) : CInetAddr(g.pubip, p.GetPubUdpPort());
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  auto req = tovrek::MakeRef<CBMReqPacket>(hash, from);
  // The timestamp is set before sending, so a failed send still waits a full interval before the
  // next try.
  p.m_nLastBMReq = now;
  if (m_pParts->members) m_pParts->members->NoteContact(g, now);
  if (Traced()) {
    TEE_CONSOLE("[%u] Request Bit map to %s:%d - Begin Slot:%u \n", tee_task_current_id(), to.IpText().c_str(),
                to.GetPort(), from);
  }
  return Send(std::move(req), to, kProtoUdp);
}

// --- maintenance -------------------------------------------------------------------------

int CPartnerManager::Maintain() {
  // Returns -1 only when the parts or the node are missing. Each other pass returns 0.
  if (!m_pParts || !m_pParts->node) return -1;
  const uint32_t now = tee_get_tick_count();
  for (auto& [id, p] : m_Partners) {
    // A server partner's pieces ride its TCP connection; once that broke, nothing asked of
    // it will come, so its schedule is given up and the slots go elsewhere.
    if (p->ContactAddr().IsTcp() && m_pParts->owner && !m_pParts->owner->IsAddrAvailable(p->ContactAddr(), false)) {
      p->ClearPieceSchedule();
    }
    // Cache expiry runs on every call, not on a timer.
    p->ExpireCaches(now, kCacheIdleMs);
  }
  if (now - m_nLastSmooth >= kSmoothEveryMs) {
    m_nLastSmooth = now;
    SmoothRates();
  }
  if (now - m_nLastSweep >= kSweepEveryMs) {
    m_nLastSweep = now;
    RemoveDeadPartners();
  }
  // Once the game is complete, or the node is sharing, only smoothing and sweeping go on. There is
  // no searching and no map requests.
  if (GameComplete() || IsShare()) return 0;
  // The search uses a strict greater-than, while the other timers use greater-or-equal, and an
  // empty partner map forces a search at once.
  if (m_Partners.empty() || now - m_nLastSearch > kSearchEveryMs) {
    m_nLastSearch = now;
    GetMorePartners();
  }
  if (now - m_nLastBmPass >= kBmPassEveryMs) {
    m_nLastBmPass = now;
    RequestAllBufferMaps(now);
  }
  return 0;
}

// m_nServers is recounted from zero on each pass, so it reflects only the partners present at that
// pass.
void CPartnerManager::RequestAllBufferMaps(uint32_t) {
  const CGuid own = FromGuidRecord(m_pParts->node->OwnRecord().guid);
  m_nServers = 0;
  for (auto& [id, p] : m_Partners) {
    if (p->IsServer()) ++m_nServers;
    p->UpdateCloseness(own);
    RequestBufferMap(*p, 0);
  }
}

void CPartnerManager::SmoothRates() {
  for (auto& [id, p] : m_Partners) p->SmoothRates();
}

int CPartnerManager::GetMorePartners() {
  if (IsShare()) return 0;
  CMemberManager* members = m_pParts->members;
  if (!members) return -1;
  const uint32_t now = tee_get_tick_count();
  uint32_t need;
  bool replace = false;
  // At the active limit, at most one partner is replaced per kReplaceEveryMs. Below it, the
  // shortfall is what gets requested.
  if (m_nActive >= kMaxActive) {
    if (now - m_nLastReplace <= kReplaceEveryMs) return 0;
    need = 1;
    replace = true;
  } else {
    need = kMaxActive - m_nActive;
  }
  const CGuid own = FromGuidRecord(m_pParts->node->OwnRecord().guid);
  std::vector<CPeerMember*> candidates = members->SelectCandidates(own, need);
  if (candidates.empty()) return 0;
  if (replace) {
    m_nLastReplace = now;
    auto weakest = MostInactivePartner();
    if (weakest == m_Partners.end()) return 0;
    // If the best candidate is itself the weakest partner, nothing would change, so none is
    // removed.
    if (candidates.front()->GetGuid() == weakest->first) return 0;
    // The weakest partner is dropped before the candidate has answered. The freed place is only
    // filled if that candidate accepts.
    RemoveMostInactivePartner(weakest);
  }
  const uint32_t ownPub = OwnPubIp();
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  int asked = 0;
  for (CPeerMember* c : candidates) {
    const CGuid id = c->GetGuid();
    const uint16_t tcp = c->GetPubTcpPort() ? c->GetPubTcpPort() : c->GetPriTcpPort();
    const uint16_t udp = c->GetPubUdpPort() ? c->GetPubUdpPort() : c->GetPriUdpPort();
    // A candidate that is already a partner just has its member state resynced to the
    // partnership's.
    if (CPeerPartner* p = FindPartnerById(id)) {
      members->SetMemberState(id, p->GetState());
      continue;
    }
    // Only members in the initial state that report free capacity are approached. This skips ones
    // already asked, which are in kWillBe.
    if (c->State() != kInitBe || c->m_nCapacity == 0) continue;
    const bool server = c->IsServer();
    CInetAddr addr;
    if (id.pubip == ownPub) {
      TEE_CONSOLE("Get more Partners :we are same sub network!");
      addr.Set(id.priip, server ? c->GetPriTcpPort() : c->GetPriUdpPort());
    } else {
      addr.Set(id.pubip, server ? tcp : udp);
    }
    // Servers are not asked. They become active partners at once on a TCP contact address, and
    // they are not counted in the returned number.
    if (server) {
      addr.SetTcp();
      const int32_t rtt = c->m_nRtt;
      CPeerPartner* p = Insert(CPeerBase(id, tcp, udp, c->GetPriTcpPort(), c->GetPriUdpPort()), addr, kPartnerA);
      if (!p) continue;
      if (rtt >= 0) p->SetNetRTT(rtt);
      ++m_nActive;
      members->SetMemberState(id, kPartnerA);
      continue;
    }
    auto req = tovrek::MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, hash, m_pParts->node->OwnRecord());
    TEE_CONSOLE("send to %s-%d TEE_PEER_IDENTITY_REQ\n", addr.IpText().c_str(), addr.GetPort());
    Send(std::move(req), addr, kProtoUdp);
    // kWillBe is what ProcessIdentityAck requires before it accepts an unasked-for acceptance.
    // ProcessIdentityReq uses the same state to settle crossing requests.
    members->SetMemberState(id, kWillBe);
    ++asked;
  }
  return asked;
}

// Picks the active non-server partner with the fewest smoothed requests, keeping the first in map
// order on a tie. It returns end() when there is no such partner.
CPartnerManager::PartnerMap::iterator CPartnerManager::MostInactivePartner() {
  // Only an active partner frees a place among the active ones; a passive partner is
  // not asked for data by choice, so its low request count says nothing about it.
  auto best = m_Partners.end();
  for (auto it = m_Partners.begin(); it != m_Partners.end(); ++it) {
    const CPeerPartner& p = *it->second;
    if (p.IsServer() || p.GetState() != kPartnerA) continue;
    if (best == m_Partners.end() || p.m_nSmoothReqCount < best->second->m_nSmoothReqCount) best = it;
  }
  return best;
}

void CPartnerManager::RemoveMostInactivePartner(PartnerMap::iterator it) {
  CPeerPartner& p = *it->second;
  const CGuid id = it->first;
  if (p.GetState() == kPartnerA) {
    // Logs instead of wrapping the unsigned count below zero.
    if (m_nActive == 0) {
      TEE_CONSOLE("ActiveNum error in RemoveMostInactivePartner");
    } else {
      --m_nActive;
    }
  }
  TEE_CONSOLE("Remove the most inactive partner %15s|%4u. SENT_BLOCK=%u, RECV_BLOCK=%u.", p.PublicIpText().c_str(),
              p.GetPubUdpPort(), Kb(p.m_nTotalSent), Kb(p.m_nTotalReceived));
  m_Partners.erase(it);
  if (m_pParts->members) {
    // The member goes back to the initial state and is marked dropped, as after a refusal.
    m_pParts->members->SetMemberState(id, kInitBe);
    m_pParts->members->MarkPartnerDropped(id);
  }
}

int CPartnerManager::RemoveDeadPartners() {
  const uint32_t now = tee_get_tick_count();
  const bool complete = GameComplete();
  const bool traced = Traced();
  CMemberManager* members = m_pParts->members;
  int removed = 0;
  for (auto it = m_Partners.begin(); it != m_Partners.end();) {
    CPeerPartner& p = *it->second;
    const CGuid id = it->first;
    bool del = false;
    // Active partners are judged only after kJudgeAfterMs. Passive ones are removed after
    // kPassiveSilentMs without activity.
    if (p.GetState() == kPartnerA && now - p.m_nPartnerSince > kJudgeAfterMs) {
      // Once the game is complete, the silence mark no longer removes a partner, but a total ratio
      // below kInactiveRatio still does.
      del = (!complete && p.IsMarkedDead()) || p.TotalRatio() < kInactiveRatio;
    } else if (p.GetState() == kPartnerP && now - p.m_nLastActive > kPassiveSilentMs) {
      del = true;
    }
    if (!del) {
      ++it;
      continue;
    }
    // Server partners are never erased here. Their member is set to kNullBe and the partner stays
    // in the map.
    if (p.IsServer()) {
      if (members) members->SetMemberState(id, kNullBe);
      ++it;
      continue;
    }
    if (members) {
      members->SetMemberState(id, kInitBe);
      members->MarkPartnerDropped(id);
    }
    if (p.GetState() == kPartnerA && m_nActive > 0) --m_nActive;
    if (traced) {
      TEE_CONSOLE(
          "RemoveDeadPartners %15s|%4u. SENT_BLOCK=%u, RECV_BLOCK=%u. %u-%u>30000, need_del=%d Live Time:%us Total "
          "Trance rate:%f\n",
          p.PublicIpText().c_str(), p.GetPubUdpPort(), Kb(p.m_nTotalSent), Kb(p.m_nTotalReceived), now,
          p.m_nLastActive, 1, (now - p.m_nCreated) / 1000, static_cast<double>(p.TotalRatio()));
    }
    uint8_t hash[20];
    m_pParts->owner->GetGameHash(hash);
    // The cancel is sent while the partner object still exists, because its contact address is
    // read here.
    SendCancel(*m_pParts->node, hash, p);
    it = m_Partners.erase(it);
    ++removed;
  }
  return removed;
}

// --- lookups -----------------------------------------------------------------------------

CPeerPartner* CPartnerManager::Insert(const CPeerBase& peer, const CInetAddr& contact, uint32_t state) {
  // On a duplicate identifier, the new object is destroyed and nullptr is returned, so each caller
  // checks for it before counting an active partner.
  const uint32_t now = tee_get_tick_count();
  auto partner = std::make_unique<CPeerPartner>(peer, contact, now, &m_pParts->node->Context().counters.partners);
  partner->SetState(state);
  partner->m_nPartnerSince = now;
  auto [it, inserted] = m_Partners.emplace(peer.GetGuid(), std::move(partner));
  return inserted ? it->second.get() : nullptr;
}

CPeerPartner* CPartnerManager::FindPartner(const CGuid& id, const CInetAddr& addr) {
  CPeerPartner* p = FindPartnerById(id);
  // A non-server partner follows a new valid address it is seen at. A server keeps its contact
  // address.
  if (!p || p->IsServer() || !addr.IsValid() || p->ContactAddr() == addr) return p;
  TEE_CONSOLE("Org:%s:%d Change to :%s:%d\n", p->ContactAddr().IpText().c_str(), p->ContactAddr().GetPort(),
              addr.IpText().c_str(), addr.GetPort());
  p->SetContactAddr(addr);
  return p;
}

// Matches on IP alone, public or private, ignoring the port. It returns the first match in map
// order.
CPeerPartner* CPartnerManager::FindPartnerByAddr(const CInetAddr& addr) {
  const uint32_t ip = addr.GetIp();
  for (auto& [id, p] : m_Partners) {
    if (id.pubip == ip || id.priip == ip) return p.get();
  }
  return nullptr;
}

CPeerPartner* CPartnerManager::FindPartnerById(const CGuid& id) {
  auto it = m_Partners.find(id);
  return it == m_Partners.end() ? nullptr : it->second.get();
}

// Returns 0 when no contact address matches. PrintPartners shows state 0 as NULL_BE.
uint32_t CPartnerManager::GetPartnerStateByAddr(const CInetAddr& addr) const {
  for (const auto& [id, p] : m_Partners) {
    if (p->ContactAddr() == addr) return p->GetState();
  }
  return 0;
}

void CPartnerManager::TouchPartner(const CInetAddr& addr) {
  for (auto& [id, p] : m_Partners) {
    if (p->ContactAddr() == addr) {
      p->m_nLastActive = tee_get_tick_count();
      return;
    }
  }
}

void CPartnerManager::SetPartnerRtt(const CGuid& id, const CInetAddr& from, int32_t rtt) {
  if (CPeerPartner* p = FindPartner(id, from)) p->SetNetRTT(rtt);
}

// Servers that hold the slot go into out, but only non-server partners are counted.
int CPartnerManager::CountPartnersHaving(uint32_t slot, std::vector<CPeerPartner*>* out) const {
  int peers = 0;
  for (const auto& [id, p] : m_Partners) {
    if (!p->BufferMap().TestBit(slot)) continue;
    if (out) out->push_back(p.get());
    if (!p->IsServer()) ++peers;
  }
  return peers;
}

void CPartnerManager::NotePacket(const CPeerPartner& partner, uint32_t sent, uint32_t received) {
  // Counts are keyed by contact address, so partners sharing one address share a row.
  AddrCounts& c = m_AddrCounts[partner.ContactAddr()];
  c.sent += sent;
  c.received += received;
}

void CPartnerManager::NoteReceivedBytes(const CInetAddr& from, bool server, uint32_t bytes) {
  ReceivedFrom& r = m_Received[from];
  r.bytes += bytes;
  // Once any packet from an address is flagged as from a server, the flag stays set.
  r.server = r.server || server;
}

// Returns the partner count even when out is null.
uint32_t CPartnerManager::GetPartnerList(std::vector<CPeerPartner*>* out) const {
  if (out) {
    for (const auto& [id, p] : m_Partners) out->push_back(p.get());
  }
  return static_cast<uint32_t>(m_Partners.size());
}

// Drops every partner without sending cancels or touching member states.
void CPartnerManager::ReleasePartners() {
  m_Partners.clear();
  m_nActive = 0;
}

void CPartnerManager::SendCancel(INodeServices& node, const uint8_t gameHash[20], const CPeerPartner& partner) {
  auto cancel = tovrek::MakeRef<CReqBasePacket>(node.OwnRecord().guid, kGameTaskValue, gameHash, TEE_PEER_PARTNER_CANCLE);
  node.SendPacket(std::move(cancel), partner.ContactAddr(), kProtoUdp);
}

// With activeOnly set, passive partners stay. Every partner removed gets a cancel first.
void CPartnerManager::CancelPartners(bool activeOnly) {
  if (!m_pParts || !m_pParts->node || !m_pParts->owner) return;
  uint8_t hash[20];
  m_pParts->owner->GetGameHash(hash);
  for (auto it = m_Partners.begin(); it != m_Partners.end();) {
    CPeerPartner& p = *it->second;
    if (activeOnly && p.GetState() != kPartnerA) {
      ++it;
      continue;
    }
    SendCancel(*m_pParts->node, hash, p);
    it = Forget(it);
  }
}

// Ownership of each passive partner moves to the caller. m_nActive is unchanged because passive
// partners are not counted, and member states are left as they are.
std::vector<std::unique_ptr<CPeerPartner>> CPartnerManager::TakePassivePartners() {
  std::vector<std::unique_ptr<CPeerPartner>> out;
  for (auto it = m_Partners.begin(); it != m_Partners.end();) {
    if (it->second->GetState() == kPartnerP) {
      out.push_back(std::move(it->second));
      it = m_Partners.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Refused when this node has no capacity or already has the identifier. An adopted partner is
// always passive, whatever state it had.
int CPartnerManager::AdoptPartner(std::unique_ptr<CPeerPartner> partner) {
  if (!partner) return -1;
  if (m_pParts->members && m_pParts->members->OwnCapacity() == 0) return -1;
  const CGuid id = partner->GetGuid();
  if (m_Partners.count(id)) return -1;
  partner->SetState(kPartnerP);
  m_Partners.emplace(id, std::move(partner));
  return 0;
}

// --- helpers -----------------------------------------------------------------------------

int CPartnerManager::Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) {
  return m_pParts->node->SendPacket(std::move(packet), to, protocol);
}

// Compares the IP only, with ports ignored, against the contact address and both addresses in the
// identifier.
bool CPartnerManager::SentBy(const CPeerPartner& p, const CInetAddr& from) {
  const uint32_t ip = from.GetIp();
  return ip == p.ContactAddr().GetIp() || ip == p.GetGuid().pubip || ip == p.GetGuid().priip;
}

// The buffer's view is preferred when there is a buffer. Otherwise the owner's status decides, and
// false is returned without either.
bool CPartnerManager::GameComplete() const {
  if (m_pParts->buffer) return m_pParts->buffer->IsFinished();
  return m_pParts->owner && m_pParts->owner->GetStatus() == IBufferOwner::kStatusDownloaded;
}

bool CPartnerManager::IsShare() const { return m_pParts->owner && m_pParts->owner->IsShare(); }

bool CPartnerManager::Pipelined() const { return m_pParts && m_pParts->scheduler && m_pParts->scheduler->Pipelined(); }

void CPartnerManager::RequestStaleBufferMaps() {
  if (GameComplete() || IsShare()) return;
  for (auto& [id, p] : m_Partners) RequestBufferMap(*p, 0);
}

// Tracing is on only for the game named in the shell setting. Game id 0 is never traced.
bool CPartnerManager::Traced() const {
  const uint32_t game = m_pParts->owner ? m_pParts->owner->GetGameId() : 0;
  return game != 0 && m_pParts->node->Context().shell.showSchGame.load(std::memory_order_relaxed) == game;
}

uint32_t CPartnerManager::OwnPubIp() const { return m_pParts->node->OwnRecord().guid.pubip; }

// Without a buffer bitmap, the stored m_nBlockCount is used, and it may be zero.
uint32_t CPartnerManager::BlockCount() const {
  if (m_pParts->buffer && m_pParts->buffer->Bitmap()) return m_pParts->buffer->Bitmap()->GetWinSize();
  return m_nBlockCount;
}

void CPartnerManager::PrintPartners() const {
  const uint32_t now = tee_get_tick_count();
  TEE_CONSOLE(" All Partner :%u Active Partner :%d\n", static_cast<uint32_t>(m_Partners.size()),
              static_cast<int>(m_nActive));
  TEE_CONSOLE(
      "      |    Pub Ip     |    Prive IP   |Port |PARTNER_STATE|TotalRequest| From |Recv  KB|Sent  KB|LastBMReceive| "
      "RTT | C_Req  |  C_RCV |LeftCapacity |Rate  |Total | Full |State |SlotTimeOut\n");
  // Indexed by the state value. Values of 5 and above print as UNKNOW.
  static const char* const kStates[] = {"NULL_BE", "Init_BE", "WILL_BE", "Partner_A", "Partner_P"};
  int index = 0;
  for (const auto& [id, p] : m_Partners) {
    uint32_t full = 0;
    p->BufferMap().GetFullCount(&full);
    const uint32_t state = p->GetState();
    TEE_CONSOLE("%s:%2d-%s|%15s|%15s|%5u|%14s|%9uKB|%1.4f|%8u|%8u|%13u|%5u|%6uKB|%6uKB|%10uKB |%1.4f|%1.4f|%06u|%s|%d\n",
                p->IsServer() ? "Server" : "Peer  ", index++, p->ContactAddr().IsTcp() ? "S" : "C",
                p->PublicIpText().c_str(), p->PrivateIpText().c_str(), p->ContactAddr().GetPort(),
                state < 5 ? kStates[state] : "UNKNOW", Kb(p->m_nTotalRequested), static_cast<double>(p->WindowRatio()),
                Kb(p->m_nTotalReceived), Kb(p->m_nTotalSent), now - p->m_nLastActive, static_cast<uint32_t>(p->m_nRtt),
                p->m_nReqCount, p->m_nRcvCount, p->Ability() >> 10, static_cast<double>(p->WindowRatio()),
                static_cast<double>(p->TotalRatio()), full, p->IsMarkedDead() ? " Dead |" : "Active|",
                static_cast<int>(p->m_nSlotTimeout));
  }
  TEE_CONSOLE("______________________________________________________________________________\n");
  for (const auto& [id, p] : m_Partners) {
    TEE_CONSOLE("%s:%-16s:", p->IsServer() ? "Server" : "Peer  ", p->PublicIpText().c_str());
    TEE_CONSOLE("[%u currSlot:%u]", static_cast<uint32_t>(p->SlotsHeld()),
                p->HasLastSlot() ? tovrek::swarm::Raw(p->LastSlot()) : 0u);
    for (const auto& [slot, ranges] : p->RangeMap()) TEE_CONSOLE(";%u", tovrek::swarm::Raw(slot));
    TEE_CONSOLE("\tSIZE=%d.\n", static_cast<int>(p->SlotsHeld()));
  }
  // The pipe of each partner: the rate its data comes at, what is asked and not yet here,
  // how much of what was asked had to be asked again, the round trip, and how often it
  // asked again for a block whose upload cache this node had already replaced.
  for (const auto& [id, p] : m_Partners) {
    const CPeerPartner::Pipe& pipe = p->PipeState();
    // The loss percentage is lost over asked packets, and 0 when nothing was asked. Example: 3
    // lost of 200 asked gives 1.50%.
    const double loss = pipe.askedPackets ? 100.0 * static_cast<double>(pipe.lostPackets) /
                                                static_cast<double>(pipe.askedPackets)
                                          : 0.0;
    TEE_CONSOLE(
        "PIPE %s:%u rate %u KB/s in-flight %u KB window %u KB asked %llu lost %llu (%.2f%%) rtt %d ms lan %d "
        "recalls %u\n",
        p->ContactAddr().IpText().c_str(), p->ContactAddr().GetPort(), pipe.rate >> 10, pipe.inflight >> 10,
        pipe.window >> 10, static_cast<unsigned long long>(pipe.askedPackets),
        static_cast<unsigned long long>(pipe.lostPackets), loss, static_cast<int>(p->m_nRtt), p->m_bLan ? 1 : 0,
        p->m_nCacheRecalls);
  }
  uint32_t tcpRecv = 0;
  uint32_t udpRecv = 0;
  for (const auto& [addr, c] : m_AddrCounts) {
    TEE_CONSOLE("PEER[%s] %s:%hu, send %u, recv %u.\n", addr.IsTcp() ? "TCP" : "UDP", addr.IpText().c_str(),
                addr.GetPort(), c.sent, c.received);
    (addr.IsTcp() ? tcpRecv : udpRecv) += c.received;
  }
  const uint32_t total = tcpRecv + udpRecv;
  uint32_t sent = 0;
  for (const auto& [addr, c] : m_AddrCounts) sent += c.sent;
  // The peer rate is total received over total sent, and 0 when nothing was sent.
  TEE_CONSOLE("Sum total: tcp recv %u, udp recv %u, totalrcv %u, peer rate %.4lf.\n", tcpRecv, udpRecv, total,
              sent ? static_cast<double>(total) / sent : 0.0);
}
