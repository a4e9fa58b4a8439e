#pragma once
// CStatusPages: the tracker's HTML status pages, built from copies the peer table hands
// out (no page is built under a table lock): the summary (the café at a glance: games by
// name and version with their machines complete, downloading, stalled and gone, then every
// machine with its state in each game), the games, one game's page, one game's peers,
// peers by kind and peers by address. Lists are paged ("Next Page->" links carrying
// BeginAt=). The summary and a game's page reload themselves (a meta refresh: no script
// needed). Every text from a peer, the game list, a seed or the request is escaped.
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
#include "tracker/status_report.h"

class CGameNames;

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

  // Seconds between the self-reloads of the summary and a game's page.
  static constexpr uint32_t kRefreshSeconds = 10;
  // The report every view shares is built at most this often, however many ask.
  static constexpr uint32_t kReportMaxAgeMs = 1000;
  // Rows of the summary's machine table (one per machine and game).
  static constexpr size_t kMachineRows = 2000;

  // Where game names come from (null: hashes only). Before serving; it must outlive us.
  void SetNames(const CGameNames* names) { m_pNames = names; }
  // How long a downloader's bytes may stand still before it shows as stalled. Before serving.
  void SetStallMs(uint32_t ms) { m_nStallMs = ms; }
  uint32_t StallMs() const { return m_nStallMs; }
  using ReportPtr = std::shared_ptr<const StatusReport>;
  ReportPtr Report() const;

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
  const CGameNames* m_pNames = nullptr;
  uint32_t m_nStallMs = StatusReport::kStallMs;
  mutable tovrek::Mutex m_ReportMutex;
  mutable ReportPtr m_pReport GUARDED_BY(m_ReportMutex);
  mutable uint32_t m_nReportTick GUARDED_BY(m_ReportMutex) = 0;
  mutable tovrek::Mutex m_SnapshotMutex;
  mutable PeerSnapshot m_pSnapshot GUARDED_BY(m_SnapshotMutex);
  mutable uint32_t m_nSnapshotTick GUARDED_BY(m_SnapshotMutex) = 0;
};
