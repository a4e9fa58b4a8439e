#pragma once
// CPeerPartner: a member this node exchanges data with, as one download task (or a shared
// game) keeps it: its buffer map, where it is reached, what was asked of it and what it
// delivered, its ability (bytes per second it is trusted to deliver) with the per-tick
// budget the scheduler spends, its silence and dead mark, the pieces of slots assigned to
// it, and the two block caches this node uploads to it from.
//
// The partner manager creates and removes partners and fills the exchange figures; the
// scheduler drives ability and piece assignment; the data path uses the caches and the
// traffic counters. Plain figures are public fields (a record shared by those three);
// everything with a rule (ability, silence, the piece maps) goes through the operations.
//
// Threads: confined to the owning task's thread (or the share manager's, once handed
// over). Ownership: the partner manager's map (std::unique_ptr); the caches are owning
// handles and go with the partner.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "buffer/bt_blk_cache.h"
#include "buffer/ref.h"
#include "content/buffer_snapshot.h"
#include "node/guid.h"
#include "node/peer_base.h"
#include "runtime/inet_addr.h"
#include "swarm/slot.h"

class CPeerPartner : public CPeerBase {
 public:
  using SlotNo = tovrek::swarm::SlotNo;
  using PacketRange = tovrek::swarm::PacketRange;

  // Adaptation keeps the figures of this many periods.
  static constexpr int kRing = 5;
  // Periods in a row with data asked for and none delivered before the partner is dead.
  static constexpr int16_t kSilentPeriodsToDeath = 75;
  static constexpr int16_t kDeadMark = -1;
  static constexpr uint32_t kDefaultMinAbility = 10240;
  static constexpr uint32_t kDefaultRttMs = 1000;
  static constexpr uint32_t kDefaultSlotTimeoutMs = 1000;
  // A partner never holds pieces of more slots than this at once.
  static constexpr size_t kMaxSlotsHeld = 2;
  // Waits before a partner goes over a slot's missing packets again (re-request pass).
  static constexpr uint32_t kServerReRequestWaitMs = 5000;
  static constexpr uint32_t kMaxReRequestWaitMs = 10000;

  // Which of the two upload caches.
  enum CacheId { kCacheA = 0, kCacheB = 1 };

  // `peer` gives identifier and ports; `contact` is where the partner is reached (TCP-marked
  // for servers). `livePartners` (may be null) counts the engine's live partners for the
  // node's heartbeat: raised here, lowered by the destructor.
  CPeerPartner(const CPeerBase& peer, const CInetAddr& contact, uint32_t now,
               std::atomic<int32_t>* livePartners = nullptr);
  ~CPeerPartner() override;
  CPeerPartner(const CPeerPartner&) = delete;
  CPeerPartner& operator=(const CPeerPartner&) = delete;

  // Server-class peer (identifier kind 3): no handshake, TCP, never swept.
  bool IsServer() const;
  uint32_t GetState() const { return m_nState; }
  void SetState(uint32_t state) { m_nState = state; }
  const CInetAddr& ContactAddr() const { return m_ContactAddr; }
  // A new contact address also says anew whether the partner is on this network.
  void SetContactAddr(const CInetAddr& addr);
  CBufferSnapshot& BufferMap() { return m_BufferMap; }
  const CBufferSnapshot& BufferMap() const { return m_BufferMap; }
  // Its map shows block `slot`.
  bool MapHas(uint32_t slot) const { return m_BufferMap.InWindow(slot) && m_BufferMap.TestBit(slot); }

  // A round-trip time from a pong or the handshake. A partner marked dead answers, so it
  // is revived (silence 0) before the time is stored.
  void SetNetRTT(int32_t rttMs);

  // --- exchange figures --------------------------------------------------------------
  // Every 30 s: each smoothed value becomes the mean of itself and the period's, and the
  // period starts again at 0 (the partner manager finds the most inactive partner by it).
  void SmoothRates();
  // A data packet of `bytes` for `slot` arrived from this partner: totals, this period,
  // the slot's receive history (one packet per started 1024 bytes), last activity.
  void AddReceived(SlotNo slot, uint32_t bytes, uint32_t now);
  // This node sent it `bytes` of data: sent total, last send and last activity.
  void AddSent(uint32_t bytes, uint32_t now);
  // Drops a cache not used for more than `idleMs`.
  void ExpireCaches(uint32_t now, uint32_t idleMs);
  tovrek::Ref<CBtBlkCache>& Cache(CacheId id) { return m_pCache[id]; }
  const tovrek::Ref<CBtBlkCache>& Cache(CacheId id) const { return m_pCache[id]; }

  // --- ability -----------------------------------------------------------------------
  // Closeness class 1..8 between two identifiers (1: other carrier ... 8: same address).
  static uint8_t ClosenessClass(const CGuid& own, const CGuid& other);
  // Refreshes this partner's class against the node's own identifier.
  void UpdateCloseness(const CGuid& own) { m_nCloseness = ClosenessClass(own, m_Guid); }
  // First ability from the closeness class; `bandwidth` is the node's nominal bandwidth B.
  void InitAbility(uint32_t bandwidth);
  // One adaptation period ends: rings, ratios, ability and silence.
  void Adapt();
  // The scheduler tick starts: budget := ability / 5. Returns the budget.
  uint32_t StartTickBudget();
  uint32_t BudgetLeft() const { return m_nBudget; }
  // Spends budget of this tick (never below 0).
  void SpendBudget(uint32_t bytes);
  bool IsMarkedDead() const { return m_nSilence == kDeadMark; }
  int16_t Silence() const { return m_nSilence; }
  uint32_t Ability() const { return m_nAbility; }
  uint32_t MinAbility() const { return m_nMinAbility; }
  uint32_t MaxAbility() const { return m_nMaxAbility; }
  float WindowRatio() const { return m_fWindowRatio; }
  float TotalRatio() const { return m_fTotalRatio; }
  // Test and shell hooks.
  void SetAbility(uint32_t ability) { m_nAbility = ability; }

  // --- counters of assignments -------------------------------------------------------
  // The scheduler assigned `bytes` of `slot`: the slot's receive history counts the KB.
  void NoteScheduled(SlotNo slot, uint32_t bytes);
  // A request of `bytes` went out: totals, this period and the smoothing period.
  void NoteRequested(uint32_t bytes);

  // --- piece assignment --------------------------------------------------------------
  // First pass over a slot: one contiguous range from the slot's scan index, sized by
  // `budget`. False (nothing assigned) when the scan is finished, or when another
  // provider already fed the slot and this partner has no range of it yet (the slot then
  // goes to re-request assignment). `trace` prints the per-piece lines.
  bool AssignRange(CSlot& slot, uint32_t budget, PacketRange* out, bool trace = false);
  // After the first pass: ranges among the slot's missing packets, sized by `budget`,
  // continuing where this partner stopped; a partner that went through the whole slot
  // waits (slot timeout, or 5 s for a server, at most 10 s) before it starts over.
  // -1 while the scan is not finished; 0 otherwise (maybe with nothing, while waiting).
  // `total` grows by the packets output.
  int AssignReRequest(CSlot& slot, uint32_t budget, std::vector<PacketRange>* out, uint32_t* total, uint32_t now,
                      bool trace = false);
  // Forgets its pieces of `slot` (range list, receive history, re-request entry).
  // `reason` (may be null) names why, for the log.
  void DelSlot(SlotNo slot, const char* reason);
  // The slot it is working on: the last assigned one while it still has pieces of it,
  // else the first of its range map. False when it has none.
  bool CurrentSlot(SlotNo* out) const;
  // Dead partner or lost TCP connection: every piece map emptied.
  void ClearPieceSchedule();
  size_t SlotsHeld() const { return m_RangeMap.size(); }
  bool HoldsSlot(SlotNo slot) const { return m_RangeMap.count(slot) != 0; }
  const std::map<SlotNo, std::vector<PacketRange>>& RangeMap() const { return m_RangeMap; }
  bool HasLastSlot() const { return m_bHasLastSlot; }
  SlotNo LastSlot() const { return m_LastSlot; }

  struct ReRequest {
    uint16_t cursor = 0;  // next packet index to consider
    uint32_t tick = 0;    // last pass
  };
  struct ReceiveHistory {
    uint32_t kbScheduled = 0;
    uint32_t packets = 0;
    uint64_t bytes = 0;
  };
  const std::map<SlotNo, ReRequest>& ReRequestMap() const { return m_ReRequest; }
  const std::map<SlotNo, ReceiveHistory>& ReceiveHistoryMap() const { return m_History; }

  // --- the pipelining scheduler -------------------------------------------------------
  // What this partner's pipe holds: bytes asked for and not yet arrived, when data last
  // came and a request last went, the rate data comes at, and how much was lost.
  struct Pipe {
    uint32_t inflight = 0;       // bytes, refreshed by every fill and lowered by arrivals
    uint32_t lastArrival = 0;    // tick
    uint32_t lastAsk = 0;        // tick
    uint32_t rate = 0;           // bytes per second, smoothed
    uint32_t sampleStart = 0;    // tick the current rate sample began
    uint32_t sampleBytes = 0;
    uint32_t stalls = 0;         // stalls in a row without data in between
    uint32_t restUntil = 0;      // tick before which it starts no new block (gave some back)
    uint32_t quietReleases = 0;  // times it gave its blocks back with no data in between
    uint64_t askedPackets = 0;   // every packet asked for, asks again included
    uint64_t lostPackets = 0;    // packets asked again because they were lost
    uint32_t asks = 0;           // requests sent
    uint32_t drained = 0;        // times its data ran out with nothing more asked
    uint32_t stallsTotal = 0;    // stalls found
    // Loss windows: what the pipe may hold (0 until its first fill), whether it still
    // doubles every round trip, and when it was last cut.
    uint32_t window = 0;
    bool slowStart = true;
    uint32_t lastCut = 0;
    // The longest wait for data that did come in the last second or so: a provider that
    // serves many partners from one link answers in bursts, and a gap it has shown is no
    // stall.
    uint32_t waitMax = 0;
    uint32_t waitMaxAt = 0;
  };
  Pipe& PipeState() { return m_Pipe; }
  const Pipe& PipeState() const { return m_Pipe; }
  // Data of `bytes` arrived now: the in-flight estimate drops and the rate is sampled.
  void NotePipeArrival(uint32_t bytes, uint32_t now);
  // The most this partner's pipe should hold: what arrives in `targetMs` at its rate, plus
  // a floor so that a new or slow partner still gets a useful request. The floor is the
  // getter's, shared by its `providers` partners being asked at once: every partner's
  // floor arrives at the getter's own link together, and eight 64 KiB floors overflow a
  // 100 Mbit/s switch port's queue.
  uint32_t PipeWindow(uint32_t targetMs, uint32_t providers = 1) const;
  // The loss window: it starts at the same shared floor, doubles every round trip until
  // the first loss, then grows by kPipeGrowPerRound a round trip, and is cut by a quarter
  // at most once a round trip when packets are lost (a queue on the way overflowed) and
  // halved when the provider stalls. A window sized from the measured rate cannot grow
  // past rate x target when the round trip is longer than the target (a busy 100 Mbit/s
  // port's queue): its rate then sinks to floor / round trip. This one needs no round
  // trip, only the arrivals that clock it.
  uint32_t LossWindow(uint32_t providers) const;
  // The floor share of one of `providers` partners asked at once.
  static uint32_t PipeFloor(uint32_t providers);
  // Loss seen by a fill at `now`.
  void NotePipeLoss(uint32_t now);
  // A stall at `now`; it counts as this round trip's cut, so asking again what it lost
  // does not cut the window a second time.
  void NotePipeStall(uint32_t now);
  static constexpr uint32_t kPipeGrowPerRound = 4 * 1024;
  // How long a wait for data is remembered at full length (then halved each period).
  static constexpr uint32_t kPipeWaitMemoryMs = 1000;
  static constexpr uint32_t kPipeMinWindow = 64 * 1024;
  static constexpr uint32_t kPipeMinShare = 12 * 1024;
  static constexpr uint32_t kPipeMaxWindow = 16 * 1024 * 1024;
  static constexpr uint32_t kPipeSampleMs = 20;
  // Holds `slot` without ranges of the described first pass (counts towards SlotsHeld).
  void HoldSlot(SlotNo slot);
  // This partner is on the node's own network (loopback or one of its subnets).
  bool m_bLan = false;
  // Serving side: the blocks whose upload cache was last replaced, and when, and how often
  // the partner then asked for one of them again. A requester that keeps at most two
  // blocks open never does: each cache is replaced only once its block is done.
  uint32_t m_nEvicted[2] = {UINT32_MAX, UINT32_MAX};
  uint32_t m_nEvictedAt[2] = {0, 0};
  uint32_t m_nCacheRecalls = 0;

  // --- plain figures (owner's thread) ------------------------------------------------
  CBufferSnapshot m_BufferMap;
  CInetAddr m_ContactAddr;
  // Requests sent to it: smoothed over 30 s periods, and this period's.
  uint32_t m_nSmoothReqCount = 0;
  uint32_t m_nSmoothReqBytes = 0;
  uint32_t m_nPeriodReqCount = 0;
  uint32_t m_nPeriodReqBytes = 0;
  uint64_t m_nTotalRequested = 0;
  uint64_t m_nTotalReceived = 0;
  uint64_t m_nTotalSent = 0;
  uint32_t m_nCloseness = 0;  // 0 until the first buffer-map pass
  uint32_t m_nPartnerSince = 0;
  uint64_t m_nHistoryReceived = 0;  // bytes counted by the receive history
  uint32_t m_nReqCount = 0;         // "C_Req": requests sent
  uint32_t m_nRcvCount = 0;         // "C_RCV": data packets received
  int32_t m_nRtt = kDefaultRttMs;
  uint32_t m_nCreated = 0;
  uint32_t m_nLastActive = 0;  // creation, maps, data from it, uploads to it
  uint32_t m_nLastSend = 0;
  uint32_t m_nLastBMReq = 0;
  uint32_t m_nLastBMEndSlot = 0;
  uint32_t m_nState = 1;  // INIT_BE until the manager says otherwise
  uint32_t m_nSlotTimeout = kDefaultSlotTimeoutMs;
  uint32_t m_nSlotTimeoutTick = 0;  // 0: never set, so the first tick takes the RTT

 private:
  // Lowers the ability by `by`, stopping at the minimum.
  void LowerAbility(uint32_t by);
  void RaiseAbility(uint32_t by);
  uint32_t ReRequestWait(const CSlot& slot) const;

  // Ability (Adapt).
  uint32_t m_nMaxAbility = 0;
  uint32_t m_nMinAbility = kDefaultMinAbility;
  uint32_t m_nAbility = 0;
  uint32_t m_nBudget = 0;
  int16_t m_nSilence = 0;
  uint32_t m_nPeriodRequested = 0;
  uint32_t m_nPeriodReceived = 0;
  uint32_t m_nLastRequested = 0;
  uint32_t m_nLastReceived = 0;
  uint32_t m_nPeriodCounter = 0;
  uint32_t m_RingReq[kRing] = {};
  uint32_t m_RingRecv[kRing] = {};
  float m_RingRatio[kRing] = {};
  float m_fWindowRatio = 0;
  float m_fTotalRatio = 0;

  // Pieces.
  std::map<SlotNo, std::vector<PacketRange>> m_RangeMap;
  std::map<SlotNo, ReRequest> m_ReRequest;
  std::map<SlotNo, ReceiveHistory> m_History;
  SlotNo m_LastSlot{};
  bool m_bHasLastSlot = false;

  tovrek::Ref<CBtBlkCache> m_pCache[2];
  std::atomic<int32_t>* m_pLivePartners;
  Pipe m_Pipe;
};

// The partners of one game as the scheduler walks them. The partner manager implements it;
// scheduler tests give a small fake set. Iteration order is the map's (identifier order).
class IPartnerSet {
 public:
  using PartnerMap = std::map<CGuid, std::unique_ptr<CPeerPartner>>;
  virtual ~IPartnerSet() = default;
  virtual const PartnerMap& Partners() const = 0;
};
