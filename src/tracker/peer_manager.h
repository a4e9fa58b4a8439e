#pragma once
// CPeerManager: the embedded tracker's peer table. It holds every peer that contacted the
// tracker (map from identifier to CPeerInfo), a second map of the storage peers, counters
// of peers by the kind they were first entered with, and the channels: one per game,
// found through 4096 buckets by a hash of the game hash. Maintenance recomputes each
// channel's statistics and the table's transfer totals.
//
// Threads: any. One table lock guards the maps, the counters and the buckets; each
// channel has its own lock for its lists. The table lock is taken before a channel lock.
// Readers for the status pages get copies, so no page is built under a lock.
// Ownership: owned by the tracker (CTrackerPeer); it owns its records and channels.

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "node/guid.h"
#include "node/peer_base.h"
#include "tracker/guid_order.h"
#include "runtime/thread_annotations.h"
#include "tracker/peer_info.h"
#include "tracker/tracker_channel.h"
#include "tracker/tracker_setup.h"

// A peer as the pages and the announce answer see it (a copy).
struct PeerView {
  CPeerBase peer;
  uint16_t lowerKind = 0;
  uint16_t upperKind = 0;
  uint32_t keepAlive = 0;
  uint32_t channels = 0;
  uint32_t lastSeen = 0;  // engine tick of the peer's last contact
  PeerTransfer figures;   // filled by ChannelPeers only
};

// A peer that left a game (a leave, a "stopped" announce, or silence), kept so the pages
// can still say it finished (or how far it got) instead of forgetting it.
struct DepartedPeer {
  PeerView view;  // figures: the last ones it reported for `game`
  std::array<uint8_t, 20> game{};
  uint32_t goneAt = 0;  // engine tick
  bool silent = false;  // forgotten for silence rather than leaving
};

// The table's counters (a copy).
struct TableCounts {
  uint32_t peers = 0;
  uint32_t storagePeers = 0;
  uint32_t channels = 0;
  std::array<uint32_t, 4> byKind{};  // Server, TovRek, NetBar, Storage (first entry's kind)
  uint64_t uploaded = 0;             // as of the last maintenance
  uint64_t downloaded = 0;
};

class CPeerManager {
 public:
  using Hash = std::array<uint8_t, 20>;

  static constexpr size_t kBuckets = 4096;
  static constexpr size_t kJoinAnswerPeers = 50;
  static constexpr size_t kJoinServerPeers = 10;
  static constexpr uint32_t kRefusalLogEveryMs = 10000;
  // Departed records kept (the oldest goes first); a café has a few hundred machines.
  static constexpr size_t kMaxDeparted = 4096;
  using PeerMap = std::map<CGuid, std::unique_ptr<CPeerInfo>, GuidOrder>;

  CPeerManager() = default;
  CPeerManager(const CPeerManager&) = delete;
  CPeerManager& operator=(const CPeerManager&) = delete;

  // Bucket index of a game hash (0..4095).
  static size_t BucketOf(const Hash& hash);

  // Replaces the bounds; records already entered stay.
  void SetLimits(const TrackerLimits& limits);
  TrackerLimits Limits();

  // `source` below is the address the contact came from (host order); 0 takes the
  // identifier's public address. A new record is refused (-1) when its source address
  // holds TrackerLimits::peersPerAddress records already or the table is full.

  // Keep-alive: creates or refreshes the peer's record, stores the keep-alive value and,
  // when it is below 10, the kind. 0, or -1 when a new record is refused.
  int KeepAlive(const CPeerBase& peer, uint32_t keepAlive, uint16_t kind, uint32_t source = 0);
  // The channel update (speed reports, finished-game lists, announces, the node's own
  // shares): finds or creates the game's channel and the peer's record, then enters the
  // peer with its figures. 0, or -1 when a bound refuses the record, the game (table full
  // of games) or the peer's one more game.
  int UpdateChannel(const Hash& game, uint64_t totalLength, const CPeerBase& peer, uint16_t kind,
                    const PeerTransfer& figures, uint32_t source = 0);
  // The address the peer's record was first entered from; 0 when the peer is unknown.
  uint32_t SourceOf(const CGuid& guid);
  // Contacts refused by a bound since the table was made.
  uint64_t Refused();
  // Removes the peer from every channel and from the table; -1 when it is unknown.
  int RemovePeer(const CGuid& guid);
  // Keeps the peer's record for good (this node's own entry, entered once). -1 when unknown.
  int PinPeer(const CGuid& guid);
  // Lets the peer stay silent for up to `ms` before it expires (at least the table-wide
  // bound still applies). -1 when unknown.
  int AllowSilence(const CGuid& guid, uint32_t ms);
  // Peers that left, oldest first (see DepartedPeer). A peer that comes back to a game
  // drops its departed record of that game.
  std::vector<DepartedPeer> Departed();
  // Removes, as a leave would, every unpinned peer not heard from (keep-alive, report,
  // announce, finished list) for more than `silentMs` (or its own longer allowance)
  // before `now` (ticks compared in unsigned 32-bit arithmetic). The number removed.
  size_t ExpireSilent(uint32_t now, uint32_t silentMs);
  // Up to `count` peers of the game for `joiner` (see CTrackerChannel::Pick; at most 10
  // servers first). -1 when the game has no channel, else the number found.
  int FindPeers(const Hash& game, const CGuid& joiner, int direction, size_t count, std::vector<CPeerBase>* out);
  // Maintenance: recomputes every channel and the table totals (from 0 each run); the
  // channels left without peers are dropped.
  void Maintain();

  TableCounts Counts();
  bool HasPeer(const CGuid& guid);
  // True when some peer of the table has `ip` (host order) as its public address.
  bool KnowsAddress(uint32_t ip);
  bool FindPeer(const CGuid& guid, PeerView* out);
  // Every peer in identifier order, copied in one pass (for the pages' snapshot).
  std::vector<PeerView> AllPeers();
  // Peers in identifier order from `beginAt`, at most `max`; kind < 0 means any kind.
  std::vector<PeerView> Peers(size_t beginAt, size_t max, int kind = -1);
  // Channels in bucket order from `beginAt`, at most `max`.
  std::vector<ChannelSummary> Channels(size_t beginAt, size_t max);
  bool ChannelInfo(const Hash& game, ChannelSummary* out);
  // The game's peers in identifier order with their figures.
  std::vector<PeerView> ChannelPeers(const Hash& game, size_t beginAt, size_t max);

 private:
  // The peer's record, created when new and the bounds allow it (else null).
  CPeerInfo* EnterPeer(const CPeerBase& peer, uint16_t kind, uint32_t source) REQUIRES(m_Mutex);
  void NoteRefusal(const char* what, uint32_t source) REQUIRES(m_Mutex);
  CTrackerChannel* FindChannel(const Hash& game) REQUIRES(m_Mutex);
  // Takes the peer out of its channels, the counters and the maps, keeping a departed
  // record per game; `it` becomes invalid.
  void ErasePeer(PeerMap::iterator it, bool silent) REQUIRES(m_Mutex);
  struct DepartedKey {
    CGuid guid;
    Hash game;
    bool operator<(const DepartedKey& o) const {
      if (GuidOrder()(guid, o.guid)) return true;
      if (GuidOrder()(o.guid, guid)) return false;
      return game < o.game;
    }
  };
  static PeerView ViewOf(const CPeerInfo& info);

  tovrek::Mutex m_Mutex;
  PeerMap m_Peers GUARDED_BY(m_Mutex);
  std::map<CGuid, CPeerInfo*, GuidOrder> m_StoragePeers GUARDED_BY(m_Mutex);
  std::array<uint32_t, 4> m_KindCounts GUARDED_BY(m_Mutex){};
  std::array<std::vector<std::unique_ptr<CTrackerChannel>>, kBuckets> m_Buckets GUARDED_BY(m_Mutex);
  uint32_t m_nChannels GUARDED_BY(m_Mutex) = 0;
  TrackerLimits m_Limits GUARDED_BY(m_Mutex);
  std::unordered_map<uint32_t, uint32_t> m_PerSource GUARDED_BY(m_Mutex);  // records per source address
  uint64_t m_nRefused GUARDED_BY(m_Mutex) = 0;
  uint32_t m_nLastRefusalLog GUARDED_BY(m_Mutex) = 0;
  bool m_bRefusalLogged GUARDED_BY(m_Mutex) = false;
  uint64_t m_nUploaded GUARDED_BY(m_Mutex) = 0;
  uint64_t m_nDownloaded GUARDED_BY(m_Mutex) = 0;
  std::list<DepartedPeer> m_Departed GUARDED_BY(m_Mutex);  // oldest first
  std::map<DepartedKey, std::list<DepartedPeer>::iterator> m_DepartedIndex GUARDED_BY(m_Mutex);
};
