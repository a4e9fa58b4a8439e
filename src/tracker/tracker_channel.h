#pragma once
// CTrackerChannel: the peers of one game at this tracker. The main list holds every peer
// of the game ordered by identifier (which follows network location, so neighbours in the
// list are near each other); the second list holds the ones of kind 0 (servers), which
// every joiner is offered first. Each entry carries the transfer figures the peer last
// reported. Counters say how many peers are finished (state 6), downloading (state 4) or
// anything else (paused); statistics are recomputed by the table's maintenance.
//
// Threads: every member is guarded by the channel's own lock. CPeerManager takes its table
// lock before a channel lock, never the other way round. Ownership: owned by its bucket
// in CPeerManager. Each entry points at the peer's record in the table, so a join hands
// out peers without looking each one up again; the table takes a peer out of its channels
// before it destroys the record, and reads the pointers under its own lock only.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "node/guid.h"
#include "node/peer_base.h"
#include "tracker/guid_order.h"
#include "runtime/thread_annotations.h"

// What a peer last reported for one game.
struct PeerTransfer {
  uint16_t state = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  uint32_t upSpeed = 0;
  uint32_t downSpeed = 0;
  // Set by the channel, not by the peer: when the figures last arrived, and when they last
  // showed a change of bytes or state (a downloader whose reports keep coming but whose
  // bytes stand still is stalled, not slow).
  uint32_t reportedAt = 0;
  uint32_t progressAt = 0;
};

// A channel's figures as the status pages show them (a copy taken under its lock).
struct ChannelSummary {
  std::array<uint8_t, 20> hash{};
  uint64_t totalLength = 0;
  uint32_t peers = 0;
  uint32_t servers = 0;
  uint32_t finished = 0;
  uint32_t downloading = 0;
  uint32_t paused = 0;
  uint32_t minSpeed = 0;
  uint32_t maxSpeed = 0;
  uint32_t avgSpeed = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
};

class CTrackerChannel {
 public:
  using Hash = std::array<uint8_t, 20>;

  // Task states the counters tell apart.
  static constexpr uint16_t kStateDownloading = 4;
  static constexpr uint16_t kStateFinished = 6;

  explicit CTrackerChannel(const Hash& hash) : m_Hash(hash) {}
  CTrackerChannel(const CTrackerChannel&) = delete;
  CTrackerChannel& operator=(const CTrackerChannel&) = delete;

  const Hash& GameHash() const { return m_Hash; }

  // The channel update rule for one peer: a length of 0 here, or a different non-zero
  // length given, replaces the stored one; the peer enters the main list (and the second
  // list when `server`), its figures are stored and the state counters follow its state.
  // The figures' reportedAt and progressAt are stamped here with the engine tick.
  // `peer` is the table's record of the peer; it must stay in place until Remove.
  void Update(const CPeerBase& peer, bool server, uint64_t totalLength, const PeerTransfer& figures);
  // Takes the peer out of both lists and the counters; false when it was not listed.
  bool Remove(const CGuid& peer);
  bool Empty();

  // Up to `count` identifiers other than `joiner`: first up to `maxServers` from the second
  // list, nearest to the joiner's position on both sides, then from the main list walking
  // away from the joiner's position: direction < 0 before it, > 0 after it, 0 both sides
  // alternately (nearest first). No identifier is given twice.
  // With `perAddress` non-zero, at most that many peers of one public address other than
  // the joiner's are given while peers of other addresses are found within the first
  // kJoinScanEntries entries of the walk; the answer is then filled from the ones put aside.
  // The records handed out are the table's: read them under the table lock.
  std::vector<const CPeerBase*> Pick(const CGuid& joiner, int direction, size_t count, size_t maxServers,
                                     uint32_t perAddress = 0);
  static constexpr size_t kJoinScanEntries = 4096;

  // Recomputes speeds and totals from the stored figures (maintenance).
  void Recompute();
  ChannelSummary Summary();
  // Identifiers and figures of the main list from position `beginAt`, at most `max`.
  std::vector<std::pair<CGuid, PeerTransfer>> Entries(size_t beginAt, size_t max);
  bool Figures(const CGuid& peer, PeerTransfer* out);

 private:
  static uint32_t* CounterFor(uint16_t state, uint32_t* finished, uint32_t* downloading, uint32_t* paused);
  void CountState(uint16_t state, int delta) REQUIRES(m_Mutex);

  const Hash m_Hash;
  tovrek::Mutex m_Mutex;
  uint64_t m_nTotalLength GUARDED_BY(m_Mutex) = 0;
  struct Entry {
    PeerTransfer figures;
    const CPeerBase* peer = nullptr;
  };
  std::map<CGuid, Entry, GuidOrder> m_Main GUARDED_BY(m_Mutex);
  std::map<CGuid, const CPeerBase*, GuidOrder> m_Servers GUARDED_BY(m_Mutex);
  uint32_t m_nFinished GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nDownloading GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nPaused GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nMinSpeed GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nMaxSpeed GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nAvgSpeed GUARDED_BY(m_Mutex) = 0;
  uint64_t m_nUploaded GUARDED_BY(m_Mutex) = 0;
  uint64_t m_nDownloaded GUARDED_BY(m_Mutex) = 0;
};
