// CScheduler: the passes of one tick, and the assignment of one piece that they share.

#include <algorithm>

#include "buffer/ref.h"
#include "node/node_services.h"
#include "node/peer_wire.h"
#include "protocol/data_packets.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "swarm/engine_random.h"
#include "swarm/peer_partner.h"
#include "swarm/scheduler.h"
#include "swarm/swarm_parts.h"

using tovrek::swarm::kPacketBytes;
using tovrek::swarm::PacketRange;
using tovrek::swarm::Raw;
using tovrek::swarm::ToSlot;

namespace {

const char* KindText(const CPeerPartner& p) { return p.IsServer() ? "Server" : "Peer"; }

// Like CBufferSnapshot::FindRandFirstFull (a random start, no wrap), drawing from the
// engine's generator so that a fixed seed replays the same picks.
int RandomFirstFull(const CBufferSnapshot& map, CEngineRandom* random, uint32_t* slot) {
  // With no slots in the map, or no generator to draw from, there is nothing to pick, so the
  // caller falls back to its own search.
  if (map.Empty() || !random) return -1;
  const uint32_t first = map.GetFirstSlot();
  const uint32_t window = map.GetWinSize();
  // The start is rounded down to a multiple of 8: a draw of 13 starts the scan at 8. Nothing
  // before the start is looked at, so a map whose only full bits lie before it returns -1. This is
  // why callers retry a few times and then fall back to FindFirstFull.
  const uint32_t start = random->Below(window) & ~7u;
  for (uint32_t i = start; i < window; ++i) {
    if (map.TestBit(first + i)) {
      *slot = first + i;
      return 0;
    }
  }
  return -1;
}

}  // namespace

// Builds one request for one slot from one partner. It tries new packets first, then re-requests.
// The chosen ranges go into m_Results under the partner's guid, for SendDataRequest to send. The
// bytes are charged to the partner, to the scheduler's totals and to *bytes. Returns 0 when
// something was scheduled and -1 otherwise.
int CScheduler::SchdulePiece(CSlot* slot, CPeerPartner* partner, uint32_t* bytes, bool keepAlive) {
  if (!slot || !partner) return -1;
  if (slot->HandledThisTick()) return -1;
  // The flag is set before every later check. So a slot that then fails on a pending deadline,
  // completeness or budget is still used up for this tick, and later passes skip it.
  slot->SetHandledThisTick(true);
  const SlotNo no = slot->GetSlotNum();
  // emplace leaves an existing entry in place. Keep-alive probes are never added, so ContinueSche
  // does not pick them up again.
  if (!keepAlive) m_Active.emplace(no, slot);
  const uint32_t now = tee_get_tick_count();
  if (slot->DeadlinePending(now)) return -1;
  if (slot->IsComplete()) {
    TEE_LOG_AT(LOG_DEBUG, "SCH", "SchdulePiece already full:%u\n", Raw(no));
    return -1;
  }
  uint32_t budget = partner->BudgetLeft();
  if (budget == 0) return -1;
  const bool trace = Trace();
  if (trace && budget > Bandwidth() / 8) TEE_CONSOLE("\n~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~this cab: %u\n\n", budget);
  // The partner's own budget is capped by what the whole scheduler has left this tick.
  if (m_nTotalBudget < budget) {
    TEE_LOG_AT(LOG_DEBUG, "SCH",
               "==========================Partner Ability change from :%uKB To %uKB==========================\n",
               budget >> 10, m_nTotalBudget >> 10);
    budget = m_nTotalBudget;
  }
  if (budget == 0) return -1;

  std::vector<PacketRange> ranges;
  const uint16_t count = slot->GetPacketCount();
  // A scan index below the packet count means some packets have never been asked for. Those come
  // first; only when none can be assigned are already-asked packets requested again.
  if (slot->GetScanIndex() < count) {
    PacketRange r;
    if (partner->AssignRange(*slot, budget, &r, trace)) ranges.push_back(r);
  }
  if (ranges.empty()) {
    uint32_t total = 0;
    partner->AssignReRequest(*slot, budget, &ranges, &total, now, trace);
  }
  if (ranges.empty()) return -1;

  // The partner's slot timeout is clamped to 16 bits, the width the result node stores.
  CScheduleResultNode result(no, static_cast<uint16_t>(std::min<uint32_t>(partner->m_nSlotTimeout, UINT16_MAX)));
  uint32_t packets = 0;
  bool reachesEnd = false;
  for (const PacketRange& r : ranges) {
    // A range the result rejects adds neither packets nor bytes, and cannot mark the end as
    // reached.
    if (result.AddRange(r) < 0) continue;
    packets += r.Count();
    reachesEnd = reachesEnd || r.end == count;
  }
  if (result.Empty()) return -1;
  uint32_t assigned = packets * kPacketBytes;
  // The last packet carries only the block's tail (a whole packet when the length is a
  // multiple of 1024).
  const uint32_t tail = slot->GetBlockLen() % kPacketBytes;
  // Worked example with 1024-byte packets: a 5000-byte block asked in full is 5 packets, or 5120
  // bytes. The tail is 5000 % 1024 = 904, so 1024 - 904 = 120 comes off, leaving 5000. The cut
  // applies only when a range ends at the last packet.
  if (reachesEnd && tail != 0) assigned -= kPacketBytes - tail;
  result.SetBytes(assigned);
  m_Results[partner->GetGuid()].push_back(std::move(result));

  partner->SpendBudget(assigned);
  partner->NoteScheduled(no, assigned);
  *bytes += assigned;
  Spend(assigned, partner->IsServer());
  return 0;
}

// Walks the active slots while the tick's total budget lasts and asks each one's recorded provider
// for more. A slot leaves m_Active when its provider is zero, too slow near the end of the game,
// over its schedule limit, gone, dead, or without a current slot. Returns the bytes scheduled.
uint32_t CScheduler::ContinueSche() {
  uint32_t pre = 0;
  const bool trace = Trace();
  const uint32_t now = tee_get_tick_count();
  for (auto it = m_Active.begin(); it != m_Active.end() && m_nTotalBudget > 0;) {
    CSlot* slot = it->second;
    // A slot already scheduled this tick is skipped. This includes one scheduled earlier in this
    // loop as some partner's current slot.
    if (!slot || slot->HandledThisTick()) {
      ++it;
      continue;
    }
    const SlotNo no = slot->GetSlotNum();
    uint16_t times = 0;
    const CGuid provider = slot->GetProvider(&times);
    const uint16_t count = slot->GetPacketCount();
    TEE_LOG_AT(LOG_DEBUG, "SCH", ":%s ContinueSche for_index:%d Slot Num:%u  Sched times:%u PackNum:%u BLK Size:%u \n",
               provider.ToText().c_str(), 0, Raw(no), times, count, slot->GetBlockLen());
    if (provider.IsZero()) {
      TEE_LOG_AT(LOG_DEBUG, "SCH", "ContiueSche :%s:curr_guid.IsEmpty():%u Erase\n", "", Raw(no));
      it = m_Active.erase(it);
      continue;
    }
    CPeerPartner* p = FindPartner(provider);
    // Both conditions must hold: fewer than kEndGameMissing blocks are left, and this slot has
    // been scheduled more than kEndGameSchedules times. Beyond that, either the slot is in the
    // scheduled state or its round count is above a twentieth of its packets (over 5 for a
    // 100-packet block).
    if (p && m_nMissing < kEndGameMissing && times > kEndGameSchedules &&
        (slot->GetState() == CSlot::kScheduled || times > count / 20)) {
      // The last blocks decide when the game is done: a provider that needed this many
      // rounds for one of them is too slow to wait for.
      if (trace) {
        TEE_CONSOLE(
            "Game Will Be Finished We want more fast!!-----------------------------------------------Empty Slot:%u \n",
            m_nMissing);
      }
      slot->ClearSche("At End Need More Speed up", trace);
      p->DelSlot(no, "At End Need More Speed up");
      it = m_Active.erase(it);
      TEE_LOG_AT(LOG_DEBUG, "SCH", "%s:ContiueSche :%u:NeedServer But Part is not Server Erase!\n",
                 provider.ToText().c_str(), Raw(no));
      continue;
    }
    if (slot->DeadlinePending(now)) {
      ++it;
      continue;
    }
    // The limit is a fifth of the packet count, floored at kMinScheduleLimit. A 100-packet block
    // may go 20 rounds if the floor is lower.
    const uint16_t limit = std::max<uint16_t>(kMinScheduleLimit, count / 5);
    if (times > limit || !p) {
      slot->ClearSche("too schedule or TimeOut", trace);
      if (p) p->DelSlot(no, nullptr);
      // History is cleared only for an over-limit slot. When the partner has merely vanished, its
      // history stays, so BestProvider keeps skipping the partners already tried.
      if (times > limit) slot->ClearHistory();
      it = m_Active.erase(it);
      TEE_LOG_AT(LOG_DEBUG, "SCH", "%s:ContiueSche :%u Time Out or Partner ==NULL nSchNum:%u Erase\n",
                 provider.ToText().c_str(), Raw(no), times);
      continue;
    }
    if (p->IsMarkedDead()) {
      p->DelSlot(no, nullptr);
      slot->ClearSche("Peer Dead", trace);
      it = m_Active.erase(it);
      TEE_LOG_AT(LOG_DEBUG, "SCH", "%s:ContiueSche :%u Time Out or Partner ==NULL nSchNum:%u Erase\n",
                 provider.ToText().c_str(), Raw(no), times);
      continue;
    }
    SlotNo current{};
    if (!p->CurrentSlot(&current)) {
      slot->ClearSche("Peer no history of BlkEmpty", trace);
      it = m_Active.erase(it);
      TEE_LOG_AT(LOG_DEBUG, "SCH", "%s:ContiueSche :%u Partner have No This Slot! Erase\n", provider.ToText().c_str(),
                 Raw(no));
      continue;
    }
    if (current != no) {
      // The partner's own current slot goes first, so that it finishes one block before
      // it spreads its budget over the next.
      auto c = m_Active.find(current);
      if (c != m_Active.end()) {
        uint32_t b = 0;
        // Scheduling the current slot here marks it handled. When the loop later reaches that
        // slot, the check above skips it, so it is not asked twice.
        if (SchdulePiece(c->second, p, &b, false) == 0) {
          c->second->SetProvider(p->GetGuid());
          pre += b;
        }
      } else {
        TEE_LOG_AT(LOG_DEBUG, "SCH", "ContiueSche:HaveCurrPiece return True BUT:%s:%u \n", provider.ToText().c_str(),
                   Raw(current));
      }
    }
    uint32_t b = 0;
    if (SchdulePiece(slot, p, &b, false) == 0) {
      slot->SetProvider(p->GetGuid());
      pre += b;
    }
    ++it;
  }
  return pre;
}

// Shuffles the caller's vector in place and returns the first partner that passes every filter.
// The partner must be alive and of the requested kind (server or peer). It needs more than 1023
// bytes of budget, so at least one whole packet fits, and room for another slot. It must also not
// be in the slot's history when the slot has one. Returns null if none qualifies.
CPeerPartner* CScheduler::BestProvider(CSlot* slot, std::vector<CPeerPartner*>* candidates, bool servers) {
  if (candidates->empty()) return nullptr;
  Shuffle(candidates);
  const bool anyHistory = !slot->History().empty();
  for (CPeerPartner* p : *candidates) {
    if (p->IsMarkedDead() || p->IsServer() != servers) continue;
    if (p->BudgetLeft() <= 1023 || p->SlotsHeld() >= CPeerPartner::kMaxSlotsHeld) continue;
    if (anyHistory && slot->InHistory(p->GetGuid())) continue;
    return p;
  }
  return nullptr;
}

// Gives a provider to each held slot that is incomplete and has no live provider. Candidates are
// partners whose buffer map has the block; a server is required when the slot needs one. Slots
// that cannot be placed go to *pending for PeerAddPerfSche. Stops once the total budget reaches
// zero.
uint32_t CScheduler::EmtpyPieceSche(std::vector<CSlot*>* pending) {
  uint32_t fresh = 0;
  const bool trace = Trace();
  TEE_LOG_AT(LOG_DEBUG, "SCH", "EmtpyPieceSche----------------------------------------------------\n");
  for (auto& [no, owned] : m_Slots) {
    if (m_nTotalBudget == 0) break;
    CSlot* slot = owned.get();
    if (slot->IsComplete()) {
      if (trace) TEE_CONSOLE("slot: %u is full. not empty.\n", Raw(no));
      continue;
    }
    // A provider guid that no longer maps to a partner counts as no provider.
    if (slot->HasProvider() && FindPartner(slot->GetProvider())) continue;

    std::vector<CPeerPartner*> candidates;
    if (m_pPartners) {
      for (const auto& [id, p] : m_pPartners->Partners()) {
        if (p && p->MapHas(Raw(no))) candidates.push_back(p.get());
      }
    }
    CPeerPartner* best;
    if (slot->NeedServer()) {
      if (trace) TEE_CONSOLE("Need Server Help Slot Number :%u\n", Raw(no));
      best = BestProvider(slot, &candidates, true);
    } else {
      best = BestProvider(slot, &candidates, false);
    }
    bool placed = false;
    if (best && best->SlotsHeld() < CPeerPartner::kMaxSlotsHeld && best->MapHas(Raw(no))) {
      // A new provider starts scanning the block from packet 0.
      slot->SetScanIndex(0);
      uint32_t b = 0;
      if (SchdulePiece(slot, best, &b, false) == 0) {
        slot->SetProvider(best->GetGuid());
        fresh += b;
        placed = true;
      }
    }
    if (!placed) pending->push_back(slot);
    if (best) {
      TEE_LOG_AT(LOG_DEBUG, "SCH", "EmtpyPieceSche For Slot:%u Get Best Provider :%s\n", Raw(no),
                 best->PublicIpText().c_str());
    } else if (slot->History().size() >= PartnerCount()) {
      // Every partner has had its turn: start over rather than leave the block unrequested.
      if (trace) TEE_CONSOLE("History Partner Count :%u > to toal PartNer Number  \n", PartnerCount());
      // Once the history has as many entries as there are partners, it is emptied so that every
      // partner becomes eligible again.
      slot->ClearHistory();
    }
  }
  return fresh;
}

// For each provider in turn, the candidates are the needed blocks it has, minus those already
// active. Pending slots that are candidates are scheduled first. After that, up to
// kNewSlotsPerTick further blocks are taken. Returns as soon as the bytes added reach budget or
// the total budget runs out.
uint32_t CScheduler::PeerAddPerfSche(const std::vector<CPeerPartner*>& providers, std::vector<CSlot*>* pending,
                                     uint32_t budget, bool servers) {
  uint32_t added = 0;
  const bool trace = Trace();
  const char* kind = servers ? "Server" : "Peer";
  TEE_LOG_AT(LOG_DEBUG, "SCH", "PeerAddPerfSche :Peer Count:%u------------------------------------------\n",
             static_cast<uint32_t>(providers.size()));
  for (CPeerPartner* p : providers) {
    if (m_nTotalBudget == 0 || added >= budget) break;
    // Providers are skipped if they have no map, are full of slots, have no room for a whole
    // packet, or are dead.
    if (p->BufferMap().Empty() || p->SlotsHeld() >= CPeerPartner::kMaxSlotsHeld || p->BudgetLeft() <= 1023 ||
        p->IsMarkedDead()) {
      continue;
    }
    CBufferSnapshot candidates;
    if (m_NeedMap.And(p->BufferMap(), &candidates) < 0) continue;
    for (const auto& [no, slot] : m_Active) {
      // Blocks already being fetched are removed, so no second provider starts them.
      if (candidates.InWindow(Raw(no))) candidates.ClearBit(Raw(no));
    }
    uint32_t full = 0;
    if (candidates.GetFullCount(&full) < 0) {
      TEE_LOG_AT(LOG_DEBUG, "SCH", "%s %s PeerAddPerfSche temp_snap.GetFullCount Error ButLeftCapaticy:%u \n", kind,
                 p->PublicIpText().c_str(), p->BudgetLeft());
      continue;
    }
    if (full == 0) {
      if (trace) {
        TEE_CONSOLE("%sAddPerfSche :%s No Slot to schdule!!! Its ability:%uKB\n", kind, p->PublicIpText().c_str(),
                    p->Ability() >> 10);
      }
      continue;
    }

    // Slots that lost their provider go first: they may hold packets already.
    for (auto it = pending->begin();
         it != pending->end() && p->SlotsHeld() < CPeerPartner::kMaxSlotsHeld && p->BudgetLeft() >= kPacketBytes;) {
      CSlot* slot = *it;
      const uint32_t no = Raw(slot->GetSlotNum());
      if (!candidates.InWindow(no) || !candidates.TestBit(no)) {
        ++it;
        continue;
      }
      slot->SetScanIndex(0);
      uint32_t b = 0;
      // A placed slot leaves *pending and its candidate bit is cleared, so the new-block loop
      // below cannot pick it again.
      if (SchdulePiece(slot, p, &b, false) == 0) {
        it = pending->erase(it);
        slot->SetProvider(p->GetGuid());
        candidates.ClearBit(no);
        added += b;
        if (trace) TEE_CONSOLE("AddPerf at Empty:SchdulePiece : Slot:%u By :%s OK\n", no, p->PublicIpText().c_str());
        if (added >= budget) return added;
      } else {
        if (trace) TEE_CONSOLE("SchdulePiece : Slot:%u By :%s Error\n", no, p->PublicIpText().c_str());
        ++it;
      }
    }

    for (int n = 0; n < kNewSlotsPerTick && m_nTotalBudget > 0 && p->SlotsHeld() < CPeerPartner::kMaxSlotsHeld &&
                    p->BudgetLeft() >= kPacketBytes;
         ++n) {
      uint32_t chosen = 0;
      bool found = false;
      // A random start is used only when more than 10 blocks qualify, with up to kRandomPicks
      // tries; otherwise the first qualifying block is taken.
      if (candidates.GetFullCount(&full) == 0 && full > 10) {
        for (int t = 0; t < kRandomPicks && !found; ++t) {
          found = RandomFirstFull(candidates, m_pRandom, &chosen) == 0;
          if (!found && trace) TEE_CONSOLE("[%d]Get [rand First Full] Slot:%u try time:%u\n", n, chosen, t);
        }
      }
      if (!found) {
        found = candidates.FindFirstFull(&chosen) == 0;
        if (found && trace) TEE_CONSOLE("[%d]Get {First Full} Slot:%u try time:%u\n", n, chosen, 0u);
      }
      if (!found) break;
      // The bit is cleared before the length check. A block with no length is then not chosen
      // again, though the attempt still counts toward kNewSlotsPerTick.
      candidates.ClearBit(chosen);
      const uint32_t len = m_pGame->BlockLength(chosen);
      if (len == 0 || tovrek::swarm::PacketCountOf(len) == 0) continue;

      const SlotNo no = ToSlot(chosen);
      CSlot* slot = nullptr;
      if (auto have = m_Slots.find(no); have != m_Slots.end()) {
        // Already held without provider: take it as it is, packets and all.
        slot = have->second.get();
        auto self = std::find(pending->begin(), pending->end(), slot);
        if (self != pending->end()) {
          if (trace) TEE_CONSOLE("Chang to self....\n");
          pending->erase(self);
        }
      } else if (!pending->empty()) {
        // Recycle the waiting slot with the least received, so that slots without a
        // provider do not pile up.
        auto least = std::min_element(pending->begin(), pending->end(), [](const CSlot* a, const CSlot* b) {
          return a->GetReceivedCount() < b->GetReceivedCount();
        });
        CSlot* old = *least;
        pending->erase(least);
        const SlotNo oldNo = old->GetSlotNum();
        // extract keeps the slot object and its ownership while the map key is rewritten to the
        // new number. It is removed from m_Active and from every partner first, so none of them
        // still refers to the old block.
        auto node = m_Slots.extract(oldNo);
        m_Active.erase(oldNo);
        if (m_pPartners) {
          for (const auto& [id, partner] : m_pPartners->Partners()) {
            if (partner) partner->DelSlot(oldNo, nullptr);
          }
        }
        old->Reset(no, len);
        node.key() = no;
        m_Slots.insert(std::move(node));
        slot = old;
      } else {
        auto created = std::make_unique<CSlot>(no, len, LiveSlotCounter());
        slot = created.get();
        m_Slots.emplace(no, std::move(created));
      }
      // erase returns how many entries went. A nonzero count means the new number was already
      // active, which the candidate filtering above should have prevented.
      if (m_Active.erase(no) && trace) TEE_CONSOLE("Here May Be Error!     Slot:%u\n", chosen);

      uint32_t b = 0;
      if (SchdulePiece(slot, p, &b, false) == 0) {
        slot->SetProvider(p->GetGuid());
        added += b;
        TEE_LOG_AT(LOG_DEBUG, "SCH", "%s %s PeerAddPerfSche for Slot:%u \n", kind, p->PublicIpText().c_str(), chosen);
        if (added >= budget) return added;
      } else if (trace) {
        TEE_CONSOLE("SchdulePiece : Slot:%u By :%s Error\n", chosen, p->PublicIpText().c_str());
      }
    }
  }
  return added;
}

// Sends one small probe to a dead partner for a slot that has no provider and has not been handled
// this tick. keepAlive is true, so the slot stays out of m_Active. Each dead partner is probed at
// most once per call, and the loop stops when none are left or when the peer and server budgets
// are both zero (summed in 64 bits). Returns the bytes probed.
uint32_t CScheduler::KeepLive(const std::vector<CPeerPartner*>& peers, const std::vector<CPeerPartner*>& servers) {
  std::vector<CPeerPartner*> dead;
  for (CPeerPartner* p : peers) {
    if (p->IsMarkedDead()) dead.push_back(p);
  }
  for (CPeerPartner* p : servers) {
    if (p->IsMarkedDead()) dead.push_back(p);
  }
  uint32_t probed = 0;
  if (dead.empty()) return 0;
  for (auto& [no, owned] : m_Slots) {
    if (dead.empty() || uint64_t{m_nPeerBudget} + m_nServerBudget == 0) break;
    CSlot* slot = owned.get();
    if (slot->HasProvider() || slot->HandledThisTick()) continue;
    for (auto it = dead.begin(); it != dead.end(); ++it) {
      CPeerPartner* p = *it;
      if (!p->MapHas(Raw(no)) || (slot->NeedServer() && !p->IsServer())) continue;
      uint32_t b = 0;
      // Whether or not this succeeds, the slot is marked handled on entry, so only the first dead
      // partner that qualifies is tried for it.
      if (SchdulePiece(slot, p, &b, true) == 0) {
        // A probe only: the slot keeps no provider, so a dead partner never holds it.
        slot->SetProvider(slot->GetProvider());
        probed += b;
        // The iterator is invalid after erase; the break that follows keeps it from being used.
        dead.erase(it);
      }
      break;  // the slot is handled for this tick either way
    }
  }
  return probed;
}

// Turns m_Results into one request packet per partner, listing each result's slot and range pairs.
// Partners that are gone, have no results, or have no usable address are skipped. Each listed slot
// gets a deadline, and the bytes are counted as requested. Server requests are dropped when the
// owner reports the address unavailable.
void CScheduler::SendDataRequest() {
  if (!m_pParts || !m_pParts->node) return;
  INodeServices* node = m_pParts->node;
  const PeerRecord own = node->OwnRecord();
  uint8_t hash[20] = {};
  if (m_pParts->owner) m_pParts->owner->GetGameHash(hash);
  const uint32_t now = tee_get_tick_count();
  const bool trace = Trace();
  for (const auto& [id, results] : m_Results) {
    CPeerPartner* p = FindPartner(id);
    if (!p || results.empty()) continue;
    const bool server = p->IsServer();
    CInetAddr dest;
    if (!RequestDestination(*p, &dest)) continue;
    auto packet = tovrek::MakeRef<CDataPktReqPacket>(hash, own.guid);
    std::vector<uint16_t> pairs;
    for (const CScheduleResultNode& r : results) {
      pairs.clear();
      r.RangesAsPairs(&pairs);
      // Once an item no longer fits, the remaining results for this partner get no deadline and
      // are not counted as requested.
      if (packet->AddItem(Raw(r.Slot()), 0, pairs) < 0) break;
      if (!p->IsMarkedDead()) {
        const uint32_t ability = p->Ability();
        // The wait is bytes * 1000 / ability, computed in 64 bits. For example, 8192 bytes at an
        // ability of 65536 gives 125 ticks. With an ability of zero, the slot timeout is used
        // instead.
        const uint32_t wait = ability ? static_cast<uint32_t>(uint64_t{r.Bytes()} * 1000 / ability) : r.SlotTimeout();
        SetDeadline(Raw(r.Slot()), now + wait, id);
      }
      p->NoteRequested(r.Bytes());
      m_nRequested += r.Bytes();
    }
    if (trace) {
      TEE_CONSOLE("OUTPUT:%s:Time:%u SCH_PACK:%s:%u->%s\n", KindText(*p), now, dest.IpText().c_str(), dest.GetPort(),
                  packet->ToString().c_str());
    }
    if (server) {
      // Servers are sent with the last argument 0 and peers with 1.
      if (m_pParts->owner && !m_pParts->owner->IsAddrAvailable(dest, false)) continue;  // the packet is freed
      node->SendPacket(std::move(packet), dest, 0);
    } else {
      node->SendPacket(std::move(packet), dest, 1);
    }
  }
}
