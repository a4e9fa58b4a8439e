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

  // `parts` gives node, owner and buffer manager (read when a tick runs, so the record may
  // be completed after construction). `game` replaces the buffer manager (tests); null
  // reads parts->buffer.
  CScheduler(const SwarmParts* parts, IPartnerSet* partners, CEngineRandom* random, ISchedulerGame* game = nullptr);
  virtual ~CScheduler();
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  // One tick (timer "TimerSchedulerProc"). -1 when the game is not ready, else 0.
  int Maintain();

  // --- slots, for the data path -------------------------------------------------------
  // The block completed (verified or not): the slot leaves both tables, `partner` (or
  // else the slot's current provider) forgets its pieces, and the slot is destroyed. -1
  // for a slot not held.
  int DelSchSlot(uint32_t slot, CPeerPartner* partner = nullptr);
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
};
