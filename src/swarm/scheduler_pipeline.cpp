// CScheduler, pipelining policy: a provider is asked again the moment its data arrives,
// its block completes or its data stalls, not only on the 200 ms tick, and each provider
// is asked for as much as its link carries in a few milliseconds.
//
// What a provider sees stays what the tick policy sends: packet-range requests, pieces of
// at most two blocks at a time (it serves from two block caches per partner), ranges
// front to back. Only the timing and the size of the pieces change. The gain: a pair is no
// longer held to two new blocks per tick (10 blocks a second), and a lost packet is asked
// again as soon as a packet asked after it arrives instead of at a deadline.

#include <algorithm>

#include "buffer/ref.h"
#include "node/engine_context.h"
#include "node/node_services.h"
#include "node/peer_wire.h"
#include "node/speed_limiter.h"
#include "protocol/data_packets.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "swarm/engine_random.h"
#include "swarm/partner_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/scheduler.h"
#include "swarm/swarm_parts.h"

using tovrek::swarm::kPacketBytes;
using tovrek::swarm::PacketRange;
using tovrek::swarm::Raw;
using tovrek::swarm::ToSlot;

bool CScheduler::Pipelined() const {
  if (m_nForcePolicy != 0) return m_nForcePolicy > 0;
  return m_pParts && m_pParts->node && m_pParts->node->Context().swarm.pipeline.load(std::memory_order_relaxed);
}

bool CScheduler::LossWindows() const {
  if (!m_pParts || !m_pParts->node) return false;
  return m_pParts->node->Context().swarm.pipeLossWindow.load(std::memory_order_relaxed);
}

uint32_t CScheduler::Window(const CPeerPartner& p, uint32_t providers) const {
  if (providers == 0) providers = ActiveProviders(&p);
  return LossWindows() ? p.LossWindow(providers) : p.PipeWindow(PipeTargetMs(), providers);
}

uint32_t CScheduler::PipeTargetMs() const {
  if (!m_pParts || !m_pParts->node) return kDefaultPipeTargetMs;
  const uint32_t ms = m_pParts->node->Context().swarm.pipeTargetMs.load(std::memory_order_relaxed);
  return ms == 0 ? kDefaultPipeTargetMs : ms;
}

bool CScheduler::RequestDestination(const CPeerPartner& p, CInetAddr* dest) const {
  if (!m_pParts || !m_pParts->node) return false;
  const bool server = p.IsServer();
  *dest = p.ContactAddr();
  const uint16_t lanPort = server ? p.GetPriTcpPort() : p.GetPriUdpPort();
  if (p.GetGuid().pubip == m_pParts->node->OwnRecord().guid.pubip && lanPort != 0) {
    // Same public address: the partner is on this LAN, reach it at its private address.
    *dest = CInetAddr(p.GetGuid().priip, lanPort);
  }
  // A record without ports gives nowhere to send; the requests stay unsent and their
  // slots time out to other partners.
  if (dest->GetPort() == 0 || !dest->IsValid()) return false;
  if (server) dest->SetTcp();
  return true;
}

int CScheduler::MaintainPipeline(uint32_t now) {
  const bool fullTick = now - m_nLastRun >= kMinTickGapMs || m_nLastRun == 0;
  if (fullTick) {
    m_nLastRun = now;
    std::vector<CPeerPartner*> peers, servers;
    CollectProviders(&peers, &servers);
    // Abilities still adapt (the shell shows them) and still find silent partners dead.
    uint32_t serverSum = 0;
    CollectAbilities(&serverSum);
    const uint32_t limit = m_pParts && m_pParts->node ? m_pParts->node->SpeedLimiter().GetDownloadShare() : 0;
    m_bPipeLimited = limit != 0;
    m_nPipeAllowance = limit;
    ReleaseOrphanSlots();
    if (m_pParts && m_pParts->partners) m_pParts->partners->RequestStaleBufferMaps();
  }
  if (!m_pPartners) return 0;
  std::vector<CPeerPartner*> providers;
  for (const auto& [id, owned] : m_pPartners->Partners()) {
    if (owned) providers.push_back(owned.get());
  }
  Shuffle(&providers);
  for (CPeerPartner* p : providers) {
    CPeerPartner::Pipe& pipe = p->PipeState();
    if (pipe.inflight > 0) {
      // Ticks wrap: the shorter of the two spans is the time since either happened.
      const uint32_t quiet = std::min(now - pipe.lastArrival, now - pipe.lastAsk);
      if (quiet >= PipeStallMs(*p)) OnPipeStall(p, now);
    }
    PipeFill(p, now);
  }
  return 0;
}

uint32_t CScheduler::PipeStallMs(const CPeerPartner& p) const {
  const uint32_t rtt = p.m_nRtt > 0 ? static_cast<uint32_t>(p.m_nRtt) : 0;
  const uint32_t shown = std::min<uint32_t>(2 * p.PipeState().waitMax, kPipeMaxStallMs);
  return std::max<uint32_t>({kPipeStallMs, 3 * rtt + kPipeStallMs / 2, shown});
}

void CScheduler::OnPipeStall(CPeerPartner* p, uint32_t now) {
  CPeerPartner::Pipe& pipe = p->PipeState();
  ++pipe.stalls;
  ++pipe.stallsTotal;
  pipe.inflight = 0;
  p->NotePipeStall(now);
  // Nothing came for a while: what was asked is lost (or the provider is busy); it is
  // asked again, and a provider that keeps stalling gives its blocks back to the others.
  std::vector<SlotNo> held;
  for (const auto& [no, ranges] : p->RangeMap()) held.push_back(no);
  for (SlotNo no : held) {
    CSlot* slot = GetSlot(Raw(no));
    if (!slot) continue;
    if (pipe.stalls >= kPipeStallsToRelease) {
      slot->ClearSche("stalled", Trace());
      slot->ForgetAsked();
      p->DelSlot(no, nullptr);
    } else {
      slot->MarkInFlightLost();
    }
  }
  if (pipe.stalls >= kPipeStallsToRelease) {
    pipe.stalls = 0;
    pipe.rate /= 2;
    // Others take its blocks first; it starts new ones again after a rest, twice as long
    // each time it gave blocks back without sending anything in between: a partner that
    // left without a word (killed, cable pulled) would otherwise take the last blocks
    // of the game back after each rest and stall on them again.
    const uint32_t doublings = std::min<uint32_t>(pipe.quietReleases, kPipeRestDoublings);
    ++pipe.quietReleases;
    pipe.restUntil = now + (kPipeRestMs << doublings);
    if (pipe.restUntil == 0) pipe.restUntil = 1;
  }
  pipe.lastAsk = now;
}

uint32_t CScheduler::ActiveProviders(const CPeerPartner* asking) const {
  uint32_t n = asking ? 1 : 0;
  if (!m_pPartners) return std::max<uint32_t>(n, 1);
  for (const auto& [id, p] : m_pPartners->Partners()) {
    if (p && p.get() != asking && p->SlotsHeld() > 0 && !p->IsMarkedDead()) ++n;
  }
  return std::max<uint32_t>(n, 1);
}

void CScheduler::ReleaseOrphanSlots() {
  for (auto& [no, slot] : m_Slots) {
    if (!slot->HasProvider()) continue;
    CPeerPartner* p = FindPartner(slot->GetProvider());
    if (p && p->HoldsSlot(no) && !p->IsMarkedDead()) continue;
    // The provider left, died or forgot the block (lost TCP connection): someone else
    // asks for what is still missing.
    if (p) p->DelSlot(no, nullptr);
    slot->ClearSche("provider gone", Trace());
    slot->ForgetAsked();
  }
}

CSlot* CScheduler::PickPipeSlot(CPeerPartner* p) {
  // A block that lost its provider goes first: it may hold packets already.
  for (auto& [no, slot] : m_Slots) {
    if (slot->HasProvider() || slot->IsComplete() || !p->MapHas(Raw(no))) continue;
    if (slot->NeedServer() && !p->IsServer()) continue;
    return slot.get();
  }
  const CBufferSnapshot* bitmap = m_pGame->Bitmap();
  if (!bitmap) return nullptr;
  if (m_NeedMap.Copy(*bitmap) < 0 || m_NeedMap.Invert() < 0) return nullptr;
  CBufferSnapshot candidates;
  if (m_NeedMap.And(p->BufferMap(), &candidates) < 0) return nullptr;
  for (const auto& [no, slot] : m_Slots) {
    if (candidates.InWindow(Raw(no))) candidates.ClearBit(Raw(no));
  }
  uint32_t full = 0;
  if (candidates.GetFullCount(&full) < 0 || full == 0) return nullptr;
  uint32_t chosen = 0;
  bool found = false;
  if (full > 10 && m_pRandom) {
    // Getters that start together spread over the game, so they have blocks to trade.
    const uint32_t first = candidates.GetFirstSlot();
    const uint32_t window = candidates.GetWinSize();
    const uint32_t start = m_pRandom->Below(window);
    for (uint32_t i = 0; i < window && !found; ++i) {
      const uint32_t at = first + (start + i) % window;
      if (candidates.TestBit(at)) {
        chosen = at;
        found = true;
      }
    }
  }
  if (!found && candidates.FindFirstFull(&chosen) != 0) return nullptr;
  const uint32_t len = m_pGame->BlockLength(chosen);
  if (len == 0 || tovrek::swarm::PacketCountOf(len) == 0) return nullptr;
  auto created = std::make_unique<CSlot>(ToSlot(chosen), len, LiveSlotCounter());
  CSlot* slot = created.get();
  m_Slots.emplace(ToSlot(chosen), std::move(created));
  return slot;
}

int CScheduler::PipeFill(CPeerPartner* p, uint32_t now) {
  if (!p || !m_pParts || !m_pParts->node) return 0;
  if (p->IsMarkedDead() || p->BufferMap().Empty()) return 0;
  const auto& shell = m_pParts->node->Context().shell;
  if (p->IsServer() ? !shell.useServers.load(std::memory_order_relaxed)
                    : !shell.usePeers.load(std::memory_order_relaxed)) {
    return 0;
  }
  if (p->IsServer()) {
    CInetAddr addr(p->GetGuid().pubip, p->GetPubTcpPort());
    addr.SetTcp();
    if (m_pParts->owner && !m_pParts->owner->IsAddrAvailable(addr, false)) return 0;
  }
  const CBufferSnapshot* bitmap = m_pGame->Bitmap();
  if (!m_pGame->Ready() || !bitmap || bitmap->IsFull()) return 0;

  // What the pipe holds now, counted from the slots (the estimate between fills drifts
  // with losses and duplicates).
  uint32_t inflight = 0;
  std::vector<CSlot*> held;
  for (const auto& [no, ranges] : p->RangeMap()) {
    CSlot* slot = GetSlot(Raw(no));
    if (!slot || slot->IsComplete()) continue;
    held.push_back(slot);
    inflight += slot->InFlightBytes();
  }
  CPeerPartner::Pipe& pipe = p->PipeState();
  pipe.inflight = inflight;
  const bool lossWindow = LossWindows();
  m_nPipeProviders = ActiveProviders(p);
  const uint32_t window = Window(*p, m_nPipeProviders);
  if (lossWindow && pipe.window == 0) pipe.window = window;
  if (inflight >= window) return 0;
  // Ask in pieces of at least a quarter window: one request per few packets would cost
  // the provider more in requests than in data.
  uint32_t room = window - inflight;
  if (inflight > 0 && room < window / 4) return 0;
  if (m_bPipeLimited) room = std::min(room, m_nPipeAllowance);
  uint32_t maxPackets = room / kPacketBytes;
  if (maxPackets == 0) return 0;

  CInetAddr dest;
  if (!RequestDestination(*p, &dest)) return 0;
  uint8_t hash[20] = {};
  if (m_pParts->owner) m_pParts->owner->GetGameHash(hash);
  auto packet = tovrek::MakeRef<CDataPktReqPacket>(hash, m_pParts->node->OwnRecord().guid);
  std::vector<PacketRange> ranges;
  std::vector<uint16_t> pairs;
  uint32_t askedBytes = 0;
  auto ask = [&](CSlot* slot) {
    ranges.clear();
    uint32_t lost = 0;
    const uint32_t taken = slot->TakeDue(maxPackets, kPipeMaxRanges, &ranges, &lost);
    if (taken == 0) return;
    pairs.clear();
    uint32_t bytes = 0;
    for (const PacketRange& r : ranges) {
      pairs.push_back(r.first);
      pairs.push_back(r.end);
      for (uint16_t i = r.first; i < r.end; ++i) {
        bytes += static_cast<uint32_t>(slot->PacketSize(tovrek::swarm::PacketIndex{i}));
      }
    }
    if (packet->AddItem(Raw(slot->GetSlotNum()), 0, pairs) < 0) return;
    maxPackets -= std::min(maxPackets, taken);
    askedBytes += bytes;
    pipe.askedPackets += taken;
    pipe.lostPackets += lost;
    if (lost != 0 && lossWindow) {
      p->NotePipeLoss(now);
    } else if (lost != 0 && pipe.rate > 0) {
      // Loss at full rate means a queue on the way overflowed: ask for a little less.
      pipe.rate -= pipe.rate / 8;
    }
    p->NoteScheduled(slot->GetSlotNum(), bytes);
  };
  for (CSlot* slot : held) {
    if (maxPackets == 0) break;
    ask(slot);
  }
  // Start new blocks only while the provider holds fewer than two and the ones it holds
  // have nothing left to ask for.
  const bool resting = pipe.restUntil != 0 && static_cast<int32_t>(now - pipe.restUntil) < 0;
  while (!resting && maxPackets > 0 && p->SlotsHeld() < CPeerPartner::kMaxSlotsHeld) {
    CSlot* slot = PickPipeSlot(p);
    if (!slot) break;
    slot->ClearProvider();
    slot->ForgetAsked();
    slot->SetProvider(p->GetGuid());
    p->HoldSlot(slot->GetSlotNum());
    ask(slot);
  }
  if (askedBytes == 0) return 0;
  p->NoteRequested(askedBytes);
  m_nRequested += askedBytes;
  if (m_bPipeLimited) m_nPipeAllowance = askedBytes >= m_nPipeAllowance ? 0 : m_nPipeAllowance - askedBytes;
  pipe.inflight += askedBytes;
  pipe.lastAsk = now;
  ++pipe.asks;
  if (Trace()) {
    TEE_CONSOLE("OUTPUT:%s:Time:%u SCH_PACK:%s:%u->%s\n", p->IsServer() ? "Server" : "Peer", now,
                dest.IpText().c_str(), dest.GetPort(), packet->ToString().c_str());
  }
  m_pParts->node->SendPacket(std::move(packet), dest, p->IsServer() ? 0 : 1);
  return 1;
}

void CScheduler::OnPipeData(CPeerPartner* p, uint32_t bytes) {
  if (!p || !Pipelined()) return;
  const uint32_t now = tee_get_tick_count();
  p->NotePipeArrival(bytes, now);
  // The providers counted by the last fill: walking the partners for every packet would
  // cost more than a floor share a few packets old.
  if (p->PipeState().inflight <= Window(*p, m_nPipeProviders) / 2) PipeFill(p, now);
}

void CScheduler::OnPipeSlotDone(const CGuid& provider, CPeerPartner* sender, uint32_t bytes) {
  if (!Pipelined()) return;
  const uint32_t now = tee_get_tick_count();
  if (sender) {
    sender->NotePipeArrival(bytes, now);
    PipeFill(sender, now);
  }
  CPeerPartner* p = FindPartner(provider);
  if (p && p != sender) PipeFill(p, now);
}

void CScheduler::OnPipeMap(CPeerPartner* p) {
  if (!p || !Pipelined()) return;
  PipeFill(p, tee_get_tick_count());
}
