#pragma once
// CStatusPages: the tracker's HTML status pages, built from copies the peer table hands
// out (no page is built under a table lock): the summary, the games, one game's figures,
// one game's peers, peers by kind and peers by address. Lists are paged ("Next Page->"
// links carrying BeginAt=). Every text from a peer or the request is escaped.
//
// The bodies returned here are wrapped by CPageTemplates.
// Threads: any; the table does its own locking, the snapshot has its own lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/thread_annotations.h"
#include "tracker/peer_manager.h"

class CStatusPages {
 public:
  using Hash = std::array<uint8_t, 20>;
  static constexpr size_t kPageRows = 100;
  // Pages that walk every peer read a copy of the table at most this old: however many
  // requests arrive, the table is copied once per interval (one short pass under its
  // lock), never walked per request, so the tracker's answers to joins do not wait.
  static constexpr uint32_t kSnapshotMaxAgeMs = 2000;
  using PeerSnapshot = std::shared_ptr<const std::vector<PeerView>>;

  // `startTick` is the engine tick the tracker started at (for the running time).
  CStatusPages(CPeerManager& table, uint32_t startTick) : m_Table(table), m_nStartTick(startTick) {}

  std::string Summary() const;
  std::string Games(size_t beginAt) const;
  std::string ChannelInfo(const Hash& game) const;
  std::string ChannelPeers(const Hash& game, size_t beginAt) const;
  // kind < 0: every peer.
  std::string PeersOfKind(int kind, size_t beginAt) const;
  // Peers whose public or private address is `ip` (host order).
  std::string PeersAt(uint32_t ip) const;
  // The copy of every peer those pages read (taken anew when older than kSnapshotMaxAgeMs).
  PeerSnapshot Snapshot() const;
  // Forgets the copy: the next page reads the table as it is now ("/log_reset").
  void DropSnapshot();
  // A plain message page (errors, confirmations); the text is escaped.
  static std::string Message(const std::string& text);

  // "netbar", "tovrek", "server", "storage" to the peer kind; -1 for anything else.
  static int KindFromName(std::string_view name);

 private:
  CPeerManager& m_Table;
  const uint32_t m_nStartTick;
  mutable tovrek::Mutex m_SnapshotMutex;
  mutable PeerSnapshot m_pSnapshot GUARDED_BY(m_SnapshotMutex);
  mutable uint32_t m_nSnapshotTick GUARDED_BY(m_SnapshotMutex) = 0;
};
