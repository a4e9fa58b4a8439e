/*
 * Runs the scheduler's tick and keeps its slot table. Maintain checks the game's bitmap and
 * inverts it into the need map, then either hands the tick to the pipelining path or, on the timer
 * path, gathers providers, shuffles them, turns their abilities into peer, server and total byte
 * budgets capped by the speed limiter, and runs the scheduling passes before sending requests. The
 * slot helpers keep m_Slots and m_Active in step and detach a slot from its provider when it
 * completes. BufferGame adapts the task's buffer manager whenever no game is passed in.
 */
#include "swarm/scheduler.h"

#include <algorithm>

#include "node/engine_context.h"
#include "node/node_services.h"
#include "node/speed_limiter.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "swarm/engine_random.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/swarm_parts.h"

using tovrek::swarm::Raw;
using tovrek::swarm::ToSlot;

// The download task's buffer manager as the scheduler reads it.
class CScheduler::BufferGame : public ISchedulerGame {
 public:
  explicit BufferGame(const SwarmParts* parts) : m_pParts(parts) {}
  // Ready only when a buffer manager exists and reports itself initialised.
  bool Ready() const override { return Buffer() && Buffer()->IsInited(); }
  const CBufferSnapshot* Bitmap() const override { return Buffer() ? Buffer()->Bitmap() : nullptr; }
  uint32_t BlockLength(uint32_t blk) const override {
    const GameBufferManager* b = Buffer();
    // Returns 0 rather than reading the seed when there is no buffer or seed, or when blk is past
    // the last block.
    if (!b || !b->Seed() || blk >= b->Seed()->GetBlockCount()) return 0;
    return b->Seed()->GetBlockLen(blk);
  }

 private:
  // Reads parts->buffer on every call, so the buffer manager may be attached after construction.
  const GameBufferManager* Buffer() const { return m_pParts ? m_pParts->buffer : nullptr; }
  const SwarmParts* m_pParts;
};

CScheduler::CScheduler(const SwarmParts* parts, IPartnerSet* partners, CEngineRandom* random, ISchedulerGame* game)
    : m_pParts(parts), m_pPartners(partners), m_pRandom(random), m_pGame(game) {
  if (!m_pGame) {
    // m_pBufferGame owns the adapter for the scheduler's lifetime, while m_pGame only borrows
    // either it or the caller's game.
    m_pBufferGame = std::make_unique<BufferGame>(parts);
    m_pGame = m_pBufferGame.get();
  }
}

CScheduler::~CScheduler() = default;

bool CScheduler::Trace() const {
  if (!m_pParts || !m_pParts->node) return false;
  const uint32_t chosen = m_pParts->node->Context().shell.showSchGame.load(std::memory_order_relaxed);
  // A chosen id of 0 traces nothing, and a game without an owner (id 0) is never traced.
  return chosen != 0 && chosen == GameId();
}

uint32_t CScheduler::GameId() const { return m_pParts && m_pParts->owner ? m_pParts->owner->GetGameId() : 0; }

uint32_t CScheduler::Bandwidth() const {
  if (m_pParts && m_pParts->node) return m_pParts->node->Context().linkBandwidth.load(std::memory_order_relaxed);
  // Without a node, a fixed figure from LinkBandwidthFor is used.
  return tovrek::node::LinkBandwidthFor(1);
}

uint32_t CScheduler::PartnerBandwidth(const CPeerPartner& p) const {
  // A partner on this machine's own network is reached over the café's LAN: the client
  // type's internet-sized figure would hold it to a few hundred KB/s.
  if (p.m_bLan && m_pParts && m_pParts->node &&
      m_pParts->node->Context().swarm.lanAtLinkRate.load(std::memory_order_relaxed)) {
    return tovrek::node::LinkBandwidthFor(4);
  }
  return Bandwidth();
}

CPeerPartner* CScheduler::FindPartner(const CGuid& id) const {
  // A zero guid is never looked up and yields null.
  if (!m_pPartners || id.IsZero()) return nullptr;
  const auto& map = m_pPartners->Partners();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

uint32_t CScheduler::PartnerCount() const {
  return m_pPartners ? static_cast<uint32_t>(m_pPartners->Partners().size()) : 0;
}

void CScheduler::Shuffle(std::vector<CPeerPartner*>* list) {
  if (!m_pRandom || list->size() < 2) return;
  // Walks from the last position down to 1, swapping each with one drawn by Below(i + 1); with no
  // generator or fewer than two entries the order stays as given.
  for (size_t i = list->size() - 1; i > 0; --i) {
    const size_t j = m_pRandom->Below(static_cast<uint32_t>(i + 1));
    std::swap((*list)[i], (*list)[j]);
  }
}

void CScheduler::Spend(uint32_t bytes, bool server) {
  // Subtraction saturates at zero: a budget of 300 charged 500 bytes becomes 0, not a wrapped
  // value.
  auto lower = [bytes](uint32_t& v) { v = bytes >= v ? 0 : v - bytes; };
  lower(m_nTotalBudget);
  lower(server ? m_nServerBudget : m_nPeerBudget);
}

int CScheduler::Maintain() {
  const CBufferSnapshot* bitmap = m_pGame->Bitmap();
  if (!m_pGame->Ready() || !bitmap) {
    TEE_CONSOLE("buffer manager not ininited or bitmap ==%p\n", static_cast<const void*>(bitmap));
    return -1;
  }
  // A full bitmap leaves budgets, results and slots untouched.
  if (bitmap->IsFull()) return 0;
  uint32_t missing = 0;
  if (bitmap->GetEmptyCount(&missing) < 0) {
    TEE_LOG_AT(LOG_ERR, "SCH", " ContinueSche GetEmptyCount return ERROR\n");
    return -1;
  }
  m_nMissing = missing;
  // The need map is the inverse of the bitmap, so a set bit marks a missing block.
  if (m_NeedMap.Copy(*bitmap) < 0 || m_NeedMap.Invert() < 0) return -1;

  const bool trace = Trace();
  const uint32_t now = tee_get_tick_count();
  // The pipelining path returns before m_nLastRun is updated, so the tick-gap check applies only
  // to timer ticks.
  if (Pipelined()) return MaintainPipeline(now);
  // Unsigned subtraction survives tick-counter wrap: now 5 and last run UINT32_MAX - 4 give 10.
  const uint32_t elapsed = now - m_nLastRun;
  m_nLastRun = now;
  if (trace) TEE_CONSOLE("%u timer delay %d.\n", now, static_cast<int>(elapsed));
  if (elapsed < kMinTickGapMs) {
    // A late timer delivered two ticks back to back: the budgets of the first were just
    // spent, so the second would request the same bytes twice.
    uint32_t serverSum = 0;
    // Abilities are still refreshed, so the adapt counter advances, but results and budgets keep
    // the previous tick's values.
    CollectAbilities(&serverSum);
    return 0;
  }

  m_Results.clear();
  // Clearing the handled flags lets each slot be scheduled again this tick.
  for (auto& [no, slot] : m_Slots) slot->SetHandledThisTick(false);

  std::vector<CPeerPartner*> peers, servers;
  CollectProviders(&peers, &servers);
  bool useServers = true, usePeers = true;
  if (m_pParts && m_pParts->node) {
    const auto& shell = m_pParts->node->Context().shell;
    useServers = shell.useServers.load(std::memory_order_relaxed);
    usePeers = shell.usePeers.load(std::memory_order_relaxed);
  }
  // Returning here leaves the Tick* figures at the previous tick's values.
  if ((peers.empty() && servers.empty()) || (!useServers && !usePeers)) return 0;

  Shuffle(&peers);
  Shuffle(&servers);
  uint32_t serverSum = 0;
  // Sums every partner in the set, not only those collected as providers.
  uint32_t peerSum = CollectAbilities(&serverSum);
  // A disabled kind loses both its list and its budget, so the total counts only enabled kinds.
  if (!useServers) {
    servers.clear();
    serverSum = 0;
  }
  if (!usePeers) {
    peers.clear();
    peerSum = 0;
  }
  m_nPeerBudget = peerSum;
  m_nServerBudget = serverSum;
  // The sum is done in 64 bits and clamped, so 3e9 plus 2e9 gives UINT32_MAX instead of wrapping.
  m_nTotalBudget = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{peerSum} + serverSum, UINT32_MAX));
  const uint32_t limit = m_pParts && m_pParts->node ? m_pParts->node->SpeedLimiter().GetDownloadShare() : 0;
  // A limit of 0 means no limit. Only the total is lowered: peer budget 400K, server 200K and a
  // limit of 300K give a total of 300K with the per-kind budgets unchanged.
  if (limit != 0 && limit < m_nTotalBudget) {
    TEE_LOG_AT(LOG_DEBUG, "SCH", "===========Download Speed adjust from:%uKB to %uKB By SpeedLimiter ===========\n",
               m_nTotalBudget >> 10, limit >> 10);
    if (trace) {
      TEE_CONSOLE("===========Download Speed adjust from:%uKB to %uKB By SpeedLimiter ===========\n",
                  m_nTotalBudget >> 10, limit >> 10);
    }
    m_nTotalBudget = limit;
  }
  m_nTotalAtStart = m_nTotalBudget;
  m_nPeerAtStart = m_nPeerBudget;
  m_nServerAtStart = m_nServerBudget;
  const uint32_t firstLen = m_pGame->BlockLength(0);
  // Every missing block is counted at block 0's length, so 12 missing blocks of 1 MiB give 12 MiB.
  m_nNeedLen = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{m_nMissing} * firstLen, UINT32_MAX));
  TEE_LOG_AT(LOG_DEBUG, "SHOW_SCH_TICK",
             "%s: %u All:%u:Ing:%u---------Peer:Ability:%u Server:%u-----------------------------------------\n",
             "Tick", now, static_cast<uint32_t>(m_Slots.size()), static_cast<uint32_t>(m_Active.size()), peerSum,
             serverSum);
  if (trace) {
    TEE_CONSOLE(
        "%s: %u All:%u:Ing:%u---------Peer_Ability:%u Server_Ability:%u-----------------------------------------\n",
        "Tick", now, static_cast<uint32_t>(m_Slots.size()), static_cast<uint32_t>(m_Active.size()), peerSum,
        serverSum);
  }
  m_nRequested = 0;
  // Checked again because the enable settings may have emptied both lists.
  if (peers.empty() && servers.empty()) return 0;

  std::vector<CSlot*> pending;
  // The order matters: slots already running continue first, then slots without a provider, then
  // new slots for peers and servers from their own budgets, then probes, and only then are the
  // collected results sent.
  const uint32_t pre = ContinueSche();
  const uint32_t fresh = EmtpyPieceSche(&pending);
  const uint32_t peerAdd = PeerAddPerfSche(peers, &pending, m_nPeerBudget, false);
  const uint32_t serverAdd = PeerAddPerfSche(servers, &pending, m_nServerBudget, true);
  const uint32_t keepLive = KeepLive(peers, servers);
  SendDataRequest();
  if (trace) {
    TEE_CONSOLE(
        "Need Schedule Len:%5uKB Total:%5uKB Pre:%4uKB New :%4uKB :ServerAddPerf:%uKB : PeerSchdule:%uKB : "
        "KeepLive:%uKB\n",
        m_nNeedLen >> 10, m_nTotalAtStart >> 10, pre >> 10, fresh >> 10, serverAdd >> 10, peerAdd >> 10,
        keepLive >> 10);
  }
  return 0;
}

void CScheduler::CollectProviders(std::vector<CPeerPartner*>* peers, std::vector<CPeerPartner*>* servers) {
  if (!m_pPartners) return;
  const uint32_t now = tee_get_tick_count();
  uint32_t shellTimeout = 0;
  // A shell timeout of 0 means unset and falls back to the partner's RTT.
  if (m_pParts && m_pParts->node) shellTimeout = m_pParts->node->Context().shell.slotTimeoutMs.load();
  const bool trace = Trace();
  for (const auto& [id, owned] : m_pPartners->Partners()) {
    CPeerPartner* p = owned.get();
    if (!p) continue;
    if (p->IsServer()) {
      CInetAddr addr(p->GetGuid().pubip, p->GetPubTcpPort());
      addr.SetTcp();
      // A server is kept when there is no owner to ask or the owner reports its public TCP address
      // available.
      if (!m_pParts || !m_pParts->owner || m_pParts->owner->IsAddrAvailable(addr, false)) {
        servers->push_back(p);
      } else if (trace) {
        TEE_CONSOLE("GameID:%u-> Bc:%s:%u may Be Deaded wait 30seconds!\n", GameId(), addr.IpText().c_str(),
                    addr.GetPort());
      }
    } else if (!p->BufferMap().Empty()) {
      peers->push_back(p);
    }
    // Applies to every partner, whether or not it was collected.
    if (p->IsMarkedDead()) p->ClearPieceSchedule();
    // Refreshed when never set or older than the refresh period, using wrap-safe unsigned ticks; a
    // negative RTT becomes 0.
    if (p->m_nSlotTimeoutTick == 0 || now - p->m_nSlotTimeoutTick > kSlotTimeoutRefreshMs) {
      // The shell's slot timeout, once set, overrides the measured round-trip time.
      p->m_nSlotTimeout = shellTimeout ? shellTimeout : static_cast<uint32_t>(std::max<int32_t>(p->m_nRtt, 0));
      p->m_nSlotTimeoutTick = now;
    }
  }
}

uint32_t CScheduler::CollectAbilities(uint32_t* serverSum) {
  uint64_t peers = 0, servers = 0;
  if (m_pPartners) {
    for (const auto& [id, owned] : m_pPartners->Partners()) {
      CPeerPartner* p = owned.get();
      if (!p) continue;
      if (p->Ability() != 0) {
        // The visit counter is shared across partners and ticks, so visits 0, 5, 10 adapt
        // whichever partner they land on.
        if (m_nVisits++ % 5 == 0) p->Adapt();
      } else {
        // A zero ability is initialised from the partner's nominal bandwidth.
        p->InitAbility(PartnerBandwidth(*p));
      }
      (p->IsServer() ? servers : peers) += p->StartTickBudget();
    }
  }
  if (serverSum) *serverSum = static_cast<uint32_t>(std::min<uint64_t>(servers, UINT32_MAX));
  return static_cast<uint32_t>(std::min<uint64_t>(peers, UINT32_MAX));
}

int CScheduler::DelSchSlot(uint32_t slot, CPeerPartner* partner) {
  auto it = m_Slots.find(ToSlot(slot));
  if (it == m_Slots.end()) {
    TEE_CONSOLE("DelSchSlot No this Schduling Slot:%u---------------------\n", slot);
    return -1;
  }
  // The slot leaves m_Active and its provider before the owning entry is erased, because erasing
  // m_Slots destroys the CSlot that it->second points to.
  m_Active.erase(ToSlot(slot));
  CPeerPartner* p = partner ? partner : FindPartner(it->second->GetProvider());
  if (p) {
    p->DelSlot(ToSlot(slot), nullptr);
    TEE_LOG_AT(LOG_DEBUG, "SCH", "Delete Piece:%u By Slot:%u For Partner:%s\n", slot, slot, p->PublicIpText().c_str());
  }
  m_Slots.erase(it);
  return 0;
}

void CScheduler::ParkCompleteSlot(uint32_t slot) {
  auto it = m_Slots.find(ToSlot(slot));
  // A slot that is not held is ignored silently.
  if (it == m_Slots.end()) return;
  m_Active.erase(ToSlot(slot));
  if (CPeerPartner* p = FindPartner(it->second->GetProvider())) p->DelSlot(ToSlot(slot), nullptr);
  // The slot stays in m_Slots, so its block is not requested again until DelSchSlot.
  it->second->ClearProvider();
}

CSlot* CScheduler::GetSlot(uint32_t slot) {
  auto it = m_Slots.find(ToSlot(slot));
  return it == m_Slots.end() ? nullptr : it->second.get();
}

CSlot* CScheduler::AddSlot(uint32_t slot, uint32_t blockLen) {
  // An existing slot is returned as is and blockLen is ignored.
  if (CSlot* held = GetSlot(slot)) return held;
  // A block length giving zero packets is refused.
  if (tovrek::swarm::PacketCountOf(blockLen) == 0) return nullptr;
  // The slot gets the node's live-slot counter, or null when there is no node.
  auto created = std::make_unique<CSlot>(ToSlot(slot), blockLen, LiveSlotCounter());
  CSlot* s = created.get();
  m_Slots.emplace(ToSlot(slot), std::move(created));
  return s;
}

std::atomic<int32_t>* CScheduler::LiveSlotCounter() const {
  return m_pParts && m_pParts->node ? &m_pParts->node->Context().counters.slots : nullptr;
}

int CScheduler::SetNeedServer(uint32_t slot) {
  CSlot* s = GetSlot(slot);
  if (!s) return -1;
  s->SetNeedServer(true);
  return 0;
}

int CScheduler::SetDeadline(uint32_t slot, uint32_t deadline, const CGuid& provider) {
  CSlot* s = GetSlot(slot);
  if (!s) return -1;
  s->SetDeadline(deadline);
  // The passes already made this partner the provider when they assigned the piece;
  // counting it again here would halve the number of timeouts a provider is allowed.
  if (s->GetProvider() != provider || !s->HasProvider()) s->SetProvider(provider);
  return 0;
}
