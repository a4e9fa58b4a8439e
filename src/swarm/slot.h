#pragma once
// CSlot: one block being downloaded, cut into packets of 1024 bytes. It holds the block's
// bytes as they arrive (each payload is copied once, to its place in one block-sized
// buffer, so a finished block goes to the hash check and the write as it is, and no
// received packet object lives longer than its dispatch), which provider the block is
// currently requested from and how often, the earlier providers, and the request deadline.
// The scheduler creates, recycles and destroys slots and keeps them in its slot table; the
// data path places incoming payloads with PutPayload and takes the finished block with
// TakeBlock (or copies it with ToBuffer).
//
// Threads: confined to its download task's thread. Ownership: the scheduler's slot table
// (std::unique_ptr); the block buffer is made at the first payload and freed when the
// slot is reset or goes, unless TakeBlock handed it on.
//
// Also here: the small index types of the swarm. A slot number (block index, 32 bits) and a
// packet index (16 bits, within one block) are both plain integers on the wire and in the
// bitmap; inside the scheduler they are kept apart by type so that one is never passed
// where the other belongs.

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer/ref.h"
#include "node/guid.h"

class CDataPacket;
class RingBuffer;

namespace tovrek::swarm {

// A block index of the game (= the slot number of the slot downloading it).
enum class SlotNo : uint32_t {};
constexpr uint32_t Raw(SlotNo s) { return static_cast<uint32_t>(s); }
constexpr SlotNo ToSlot(uint32_t n) { return static_cast<SlotNo>(n); }

// A packet index within one block.
enum class PacketIndex : uint16_t {};
constexpr uint16_t Raw(PacketIndex p) { return static_cast<uint16_t>(p); }

// Packets [first, end) of one block; empty when end <= first.
struct PacketRange {
  uint16_t first = 0;
  uint16_t end = 0;
  uint32_t Count() const { return end > first ? static_cast<uint32_t>(end - first) : 0; }
  bool Empty() const { return end <= first; }
  bool operator==(const PacketRange&) const = default;
};

// Payload bytes of every packet but a block's last one.
inline constexpr uint32_t kPacketBytes = 1024;
// A block's packet count is a 16-bit number: longer blocks cannot be downloaded in packets.
inline constexpr uint32_t kMaxBlockBytes = 0xFFFFu * kPacketBytes;

// ceil(len / 1024); 0 for 0 and for blocks longer than kMaxBlockBytes.
constexpr uint16_t PacketCountOf(uint32_t blockLen) {
  return blockLen == 0 || blockLen > kMaxBlockBytes ? 0
                                                     : static_cast<uint16_t>((blockLen + kPacketBytes - 1) / kPacketBytes);
}

}  // namespace tovrek::swarm

class CSlot {
 public:
  using SlotNo = tovrek::swarm::SlotNo;
  using PacketIndex = tovrek::swarm::PacketIndex;
  using PacketRange = tovrek::swarm::PacketRange;

  enum State : int32_t {
    kEmpty = 0,      // never reset, or its block length was refused
    kScheduled = 1,  // started, nothing received yet
    kReceiving = 2,  // some packets are in
    kComplete = 3,   // every packet is in
  };

  // `liveSlots` (may be null) counts the live slots of the engine (the node's heartbeat
  // prints it); it is raised here and lowered by the destructor.
  explicit CSlot(std::atomic<int32_t>* liveSlots = nullptr);
  // Constructs and Resets in one go.
  CSlot(SlotNo slot, uint32_t blockLen, std::atomic<int32_t>* liveSlots = nullptr);
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // Starts the slot over for `slot` of `blockLen` bytes: held packets are released,
  // provider and history cleared, state kScheduled, deadline 0, creation tick now,
  // counters and scan index 0. -1 (state kEmpty, nothing held) for a length of 0 or one
  // longer than kMaxBlockBytes.
  int Reset(SlotNo slot, uint32_t blockLen);
  // Sizes the arrival marks for `count` packets.
  virtual void SetPacketCount(uint16_t count);

  // Stores the payload of packet `index`. -1 (nothing changes) when the index is not below
  // the packet count, that index is already filled, the payload is not the size that index
  // must have, or the slot is not receiving (state 0 or 3). 0 otherwise; the state becomes
  // kReceiving, or kComplete (with the completion tick) with the last one.
  int PutPayload(PacketIndex index, const uint8_t* data, uint32_t len);
  // The same for a whole packet; also -1 when it is for another slot.
  int PutPacket(const tovrek::Ref<CDataPacket>& packet);
  // Appends the block's bytes in packet order; only in state kComplete while the slot
  // still holds them, else -1.
  int ToBuffer(RingBuffer& out) const;
  // The finished block's bytes (GetBlockLen of them); null unless complete and still held.
  const uint8_t* BlockData() const { return m_nState == kComplete ? m_pBlock.get() : nullptr; }
  // Hands the finished block's buffer over (the slot stays complete, without bytes); null
  // unless complete and still held.
  std::unique_ptr<uint8_t[]> TakeBlock();
  // Appends the runs of missing packets; only in states kScheduled and kReceiving, else -1.
  int GetMissingRanges(std::vector<PacketRange>* out) const;
  // The same as (first, end) pairs, the form request packets carry.
  int GetMissingRanges(std::vector<uint16_t>* out) const;
  // 1024, or the real size of the last packet; -1 in state kEmpty or past the end.
  int32_t PacketSize(PacketIndex index) const;
  bool HasPacket(PacketIndex index) const;

  // --- providers ---------------------------------------------------------------------
  // The same provider again: its count + 1. Another one: the current provider (if any)
  // goes to the history and the new one starts at 1. Always: total scheduled + 1.
  void SetProvider(const CGuid& provider);
  // The current provider (if any) goes to the history; no provider, count 0.
  void ClearProvider();
  // The current provider (all zero when none) and the times scheduled to it.
  const CGuid& GetProvider(uint16_t* times = nullptr) const;
  bool HasProvider() const { return !m_Provider.IsZero(); }
  // Withdraws the request: the provider (if any) joins the history unless already there;
  // times scheduled 0, no deadline, no provider. `reason` is for the trace line, printed
  // only when `trace` is set.
  void ClearSche(const char* reason, bool trace = false);
  const std::vector<CGuid>& History() const { return m_History; }
  bool InHistory(const CGuid& guid) const;
  // Forgets earlier providers together with the current one and its count, so that every
  // partner may be chosen again.
  void ClearHistory();

  // --- deadline ----------------------------------------------------------------------
  void SetDeadline(uint32_t tick) { m_nDeadline = tick; }
  uint32_t GetDeadline() const { return m_nDeadline; }
  // A deadline is set and has not passed yet: the request is still outstanding.
  bool DeadlinePending(uint32_t now) const;
  // A deadline is set and lies in the past.
  bool IsTimedOut(uint32_t now) const;

  // --- plain figures -----------------------------------------------------------------
  SlotNo GetSlotNum() const { return m_nSlot; }
  uint32_t GetBlockLen() const { return m_nBlockLen; }
  uint16_t GetPacketCount() const { return m_nPacketCount; }
  uint16_t GetReceivedCount() const { return m_nReceived; }
  State GetState() const { return m_nState; }
  bool IsComplete() const { return m_nState == kComplete; }
  uint32_t GetCreateTick() const { return m_nCreateTick; }
  uint32_t GetCompleteTick() const { return m_nCompleteTick; }
  uint16_t GetTotalScheduled() const { return m_nTotalScheduled; }

  // The next packet index not yet given to any provider (first pass over the slot).
  uint16_t GetScanIndex() const { return m_nScanIndex; }
  void SetScanIndex(uint16_t index) { m_nScanIndex = index; }

  bool NeedServer() const { return m_bNeedServer; }
  void SetNeedServer(bool need) { m_bNeedServer = need; }
  bool HandledThisTick() const { return m_bHandled; }
  void SetHandledThisTick(bool handled) { m_bHandled = handled; }

  // --- asking in order (the pipelining scheduler) -------------------------------------
  // Every packet asked for remembers when in the order of asking it was asked: a provider
  // answers requests in order and a range front to back, so once a packet asked later has
  // arrived, a missing packet asked earlier is lost and can be asked again at once instead
  // of after a timeout.
  //
  // Appends ranges of the packets that are due (missing and never asked, or lost), at most
  // `maxPackets` packets in at most `maxRanges` ranges, and marks them asked now. Returns the
  // packets taken; *lost (may be null) grows by those that had been asked before.
  uint32_t TakeDue(uint32_t maxPackets, size_t maxRanges, std::vector<PacketRange>* out, uint32_t* lost);
  // Packets asked for that neither arrived nor are known to be lost.
  uint32_t InFlight() const;
  // Bytes those packets carry (the block's short tail counted at its real size).
  uint32_t InFlightBytes() const;
  // The provider went quiet: everything in flight counts as lost. Returns how many.
  uint32_t MarkInFlightLost();
  // Forgets what was asked (a new provider starts from what is missing).
  void ForgetAsked();

 private:
  void ReleasePackets();
  bool Has(uint32_t i) const { return m_Have[i] != 0; }
  // The order key of a request: (request number << 16) | packet index.
  uint64_t AskKey(uint16_t index) const { return (uint64_t{m_nAskSeq} << 16) | index; }
  bool Lost(uint16_t i) const { return m_Asked[i] != 0 && m_Asked[i] < m_nLastArrivedKey; }

  SlotNo m_nSlot{};
  uint16_t m_nScanIndex = 0;
  uint16_t m_nScanSpare = 0;
  // The block's bytes, made at the first payload; and which packets are in.
  std::unique_ptr<uint8_t[]> m_pBlock;
  std::vector<uint8_t> m_Have;
  uint16_t m_nPacketCount = 0;
  uint16_t m_nReceived = 0;
  // Every packet below this index is in.
  uint16_t m_nFirstMissing = 0;
  State m_nState = kEmpty;
  uint32_t m_nCompleteTick = 0;
  uint32_t m_nDeadline = 0;
  uint32_t m_nCreateTick = 0;
  uint32_t m_nBlockLen = 0;
  bool m_bNeedServer = false;
  bool m_bHandled = false;
  uint16_t m_nProviderTimes = 0;
  uint16_t m_nTotalScheduled = 0;
  CGuid m_Provider;
  std::vector<CGuid> m_History;
  std::atomic<int32_t>* m_pLiveSlots;
  // Asking in order: the key each packet was last asked with (0: never), the request
  // counter, and the largest key among the packets that arrived.
  std::vector<uint64_t> m_Asked;
  uint32_t m_nAskSeq = 0;
  uint64_t m_nLastArrivedKey = 0;
};
