#pragma once
// CScheduler: decides, every 200 ms, which missing blocks to request from which partners
// and how much of each, within a byte budget made of the partners' abilities and capped by
// the node's download limit, and sends the requests (one packet-range request per
// provider). Blocks being downloaded are CSlot objects held here; each has at most one
// current provider and is handed to it piece by piece (CPeerPartner's range and re-request
// assignment). Timed-out or failing assignments are withdrawn and given to other partners;
// near the end of the download a slow provider is abandoned sooner.
//
// One tick runs, in order: ContinueSche (active slots go on with their provider),
// EmtpyPieceSche (slots without provider get the best one), PeerAddPerfSche for peers then
// for servers (new slots, at most 2 per provider per tick, never more than 2 held),
// KeepLive (one probe per dead partner) and SendDataRequest.
//
// Threads: the download task's thread only. Ownership: owned by its task; owns its slots.
// The parts, the partner set and the random generator outlive it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "content/buffer_snapshot.h"
#include "node/guid.h"
#include "runtime/inet_addr.h"
#include "swarm/schedule_result.h"
#include "swarm/slot.h"

class CEngineRandom;
class CPeerPartner;
class IPartnerSet;
struct SwarmParts;

// What the scheduler reads of its game: readiness, the whole-game bitmap and block
// lengths. The download task's buffer manager answers it; tests give a small fake.
class ISchedulerGame {
 public:
  virtual ~ISchedulerGame() = default;
  // Seed and bitmap are ready for downloading.
  virtual bool Ready() const = 0;
  // Bit set = block present. Null while there is none.
  virtual const CBufferSnapshot* Bitmap() const = 0;
  // Bytes of block `blk`; 0 when unknown.
  virtual uint32_t BlockLength(uint32_t blk) const = 0;
};

class CScheduler {
 public:
  using SlotNo = tovrek::swarm::SlotNo;

  // A tick closer than this to the previous one only refreshes abilities.
  static constexpr uint32_t kMinTickGapMs = 150;
  // End game: fewer missing blocks than this...
  static constexpr uint32_t kEndGameMissing = 10;
  // ...and a slot scheduled more often than this to one provider.
  static constexpr uint16_t kEndGameSchedules = 10;
  // A provider is given up for a slot after max(this, packets / 5) schedules.
  static constexpr uint16_t kMinScheduleLimit = 10;
  // New slots started per provider in one tick.
  static constexpr int kNewSlotsPerTick = 2;
  // Random picks tried before the first candidate in order is taken.
  static constexpr int kRandomPicks = 10;
  // A partner's slot timeout goes back to its round-trip time this long after it was set.
  static constexpr uint32_t kSlotTimeoutRefreshMs = 10000;

  // --- pipelining policy -------------------------------------------------------------
  // Its timer period: stalls are found this soon.
  static constexpr uint32_t kPipeTickMs = 10;
  static constexpr uint32_t kDefaultPipeTargetMs = 4;
  // A provider that sent nothing this long (or three round trips more) has stalled.
  static constexpr uint32_t kPipeStallMs = 30;
  // ...or twice the longest wait it showed lately, at most this: a packet lost at the end
  // of what was asked is found only by the stall, so its bound is what such a loss costs.
  static constexpr uint32_t kPipeMaxStallMs = 200;
  // Stalls in a row after which a provider gives its blocks back.
  static constexpr uint32_t kPipeStallsToRelease = 8;
  // ...and starts no new block for this long.
  static constexpr uint32_t kPipeRestMs = 1000;
  // The rest doubles with each release without data in between, up to 16 s.
  static constexpr uint32_t kPipeRestDoublings = 4;
  // Ranges one request item carries at most (a datagram holds a few hundred).
  static constexpr size_t kPipeMaxRanges = 64;

  // `parts` gives node, owner and buffer manager (read when a tick runs, so the record may
  // be completed after construction). `game` replaces the buffer manager (tests); null
  // reads parts->buffer.
  CScheduler(const SwarmParts* parts, IPartnerSet* partners, CEngineRandom* random, ISchedulerGame* game = nullptr);
  virtual ~CScheduler();
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  // One tick (timer "TimerSchedulerProc"). -1 when the game is not ready, else 0.
  int Maintain();

  // --- pipelining policy (the data path's events) -----------------------------------
  // True when this scheduler asks on events; false: on the 200 ms tick only.
  bool Pipelined() const;
  // Pins the policy whatever the setting says (tests): 1 pipelining, -1 tick, 0 setting.
  void ForcePolicy(int policy) { m_nForcePolicy = policy; }
  // Windows of rate x PipeTargetMs (the default) or loss windows ([Swarm] PipeWindow).
  bool LossWindows() const;
  // What `p`'s pipe may hold now under the window rule in force.
  // `providers`: the partners asked at once that share the floor (0: counted now).
  uint32_t Window(const CPeerPartner& p, uint32_t providers = 0) const;
  // `bytes` of data from `p` were stored: its pipe is topped up once it ran half empty.
  void OnPipeData(CPeerPartner* p, uint32_t bytes);
  // A block completed (and left the slot table) with `bytes` of data from `sender`: the
  // provider it had, and the sender, fill its place at once.
  void OnPipeSlotDone(const CGuid& provider, CPeerPartner* sender, uint32_t bytes);
  // A map from `p` arrived: it is asked for what it has at once.
  void OnPipeMap(CPeerPartner* p);

  // --- slots, for the data path -------------------------------------------------------
  // The block completed (verified or not): the slot leaves both tables, `partner` (or
  // else the slot's current provider) forgets its pieces, and the slot is destroyed. -1
  // for a slot not held.
  int DelSchSlot(uint32_t slot, CPeerPartner* partner = nullptr);
  // The block is complete and out for its disk check and write: its provider forgets its
  // pieces and may start another block, while the slot stays in the table (complete, no
  // provider) so the block is not asked for again until DelSchSlot.
  void ParkCompleteSlot(uint32_t slot);
  // The slot downloading block `slot`; null when none is.
  CSlot* GetSlot(uint32_t slot);
  // Starts a slot without a scheduling pass (the data path's tests, the shell): the slot
  // held for `slot`, created when missing. Null for a length of 0 or over kMaxBlockBytes.
  CSlot* AddSlot(uint32_t slot, uint32_t blockLen);
  // Asks for a server for this slot from now on; -1 for a slot not held.
  int SetNeedServer(uint32_t slot);
  // Sets the request deadline and the provider (SetProvider). -1 for a slot not held.
  int SetDeadline(uint32_t slot, uint32_t deadline, const CGuid& provider);

  // --- what partners offer -------------------------------------------------------------
  // Server partners whose TCP address is available, and peers with a buffer map. Dead
  // partners lose their piece schedule; slot timeouts older than 10 s go back to the RTT.
  void CollectProviders(std::vector<CPeerPartner*>* peers, std::vector<CPeerPartner*>* servers);
  // Every partner's budget for this tick (ability / 5; uninitialised abilities are set up
  // and every fifth visit adapts one). Returns the peers' sum; *serverSum the servers'.
  uint32_t CollectAbilities(uint32_t* serverSum);

  // --- figures of the last tick (tests, the shell) -------------------------------------
  size_t SlotCount() const { return m_Slots.size(); }
  size_t ActiveCount() const { return m_Active.size(); }
  bool IsActive(uint32_t slot) const { return m_Active.count(tovrek::swarm::ToSlot(slot)) != 0; }
  uint32_t TickBudget() const { return m_nTotalAtStart; }
  uint32_t TickPeerBudget() const { return m_nPeerAtStart; }
  uint32_t TickServerBudget() const { return m_nServerAtStart; }
  uint32_t TickRequested() const { return m_nRequested; }
  uint32_t MissingBlocks() const { return m_nMissing; }
  const std::map<CGuid, std::vector<CScheduleResultNode>>& Results() const { return m_Results; }

 private:
  class BufferGame;

  // Assigns the next piece of `slot` to `partner` and records it in the result table.
  // 0 with *bytes grown, or -1 (handled already, request outstanding, complete, no budget
  // or nothing to ask for).
  int SchdulePiece(CSlot* slot, CPeerPartner* partner, uint32_t* bytes, bool keepAlive);
  uint32_t ContinueSche();
  uint32_t EmtpyPieceSche(std::vector<CSlot*>* pending);
  uint32_t PeerAddPerfSche(const std::vector<CPeerPartner*>& providers, std::vector<CSlot*>* pending,
                           uint32_t budget, bool servers);
  uint32_t KeepLive(const std::vector<CPeerPartner*>& peers, const std::vector<CPeerPartner*>& servers);
  void SendDataRequest();

  // Pipelining: the whole pass of one timer expiry, asking one provider for what its
  // pipe has room for, a provider that went quiet, and blocks whose provider is gone.
  int MaintainPipeline(uint32_t now);
  int PipeFill(CPeerPartner* p, uint32_t now);
  void OnPipeStall(CPeerPartner* p, uint32_t now);
  uint32_t PipeStallMs(const CPeerPartner& p) const;
  void ReleaseOrphanSlots();
  // Partners being asked for data now (holding a block), counting `asking`; at least 1.
  uint32_t ActiveProviders(const CPeerPartner* asking) const;
  // A block for `p` to start: one that lost its provider, else a random missing one it has.
  CSlot* PickPipeSlot(CPeerPartner* p);
  uint32_t PipeTargetMs() const;
  // Where requests to `p` go (its private address when it shares our public one). False
  // when its record gives no port.
  bool RequestDestination(const CPeerPartner& p, CInetAddr* dest) const;

  // The first eligible candidate in random order; null when none.
  CPeerPartner* BestProvider(CSlot* slot, std::vector<CPeerPartner*>* candidates, bool servers);
  CPeerPartner* FindPartner(const CGuid& id) const;
  uint32_t PartnerCount() const;
  void Shuffle(std::vector<CPeerPartner*>* list);
  // Takes bytes off the tick's total and the server or peer budget, never below 0.
  void Spend(uint32_t bytes, bool server);
  bool Trace() const;
  std::atomic<int32_t>* LiveSlotCounter() const;
  uint32_t GameId() const;
  uint32_t Bandwidth() const;
  // The nominal bandwidth a partner's ability derives from (the link's for one on this
  // machine's own network).
  uint32_t PartnerBandwidth(const CPeerPartner& p) const;

  CBufferSnapshot m_NeedMap;
  const SwarmParts* m_pParts;
  IPartnerSet* m_pPartners;
  CEngineRandom* m_pRandom;
  ISchedulerGame* m_pGame;
  std::unique_ptr<BufferGame> m_pBufferGame;

  std::map<SlotNo, std::unique_ptr<CSlot>> m_Slots;  // "All"
  std::map<SlotNo, CSlot*> m_Active;                 // "Ing"
  std::map<CGuid, std::vector<CScheduleResultNode>> m_Results;

  uint32_t m_nNeedLen = 0;
  uint32_t m_nTotalBudget = 0;
  uint32_t m_nServerBudget = 0;
  uint32_t m_nPeerBudget = 0;
  uint32_t m_nMissing = 0;
  uint32_t m_nTotalAtStart = 0;
  uint32_t m_nPeerAtStart = 0;
  uint32_t m_nServerAtStart = 0;
  uint32_t m_nLastRun = 0;
  uint32_t m_nRequested = 0;
  // Partner visits of CollectAbilities; every fifth visit adapts the partner visited.
  uint32_t m_nVisits = 0;
  int m_nForcePolicy = 0;
  // Pipelining under a download limit: what may still be asked until the next full tick.
  bool m_bPipeLimited = false;
  uint32_t m_nPipeAllowance = 0;
  // Providers holding blocks when the last fill counted them.
  uint32_t m_nPipeProviders = 0;
};
