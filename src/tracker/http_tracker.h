#pragma once
// CHttpTracker: the tracker's HTTP side on the node's HTTP port. Requests are matched in
// this order: "/announce?" and "/scrape?" (bencoded answers, no credentials: clients
// announce without any), "/ip_info?ip=" (location of one address), "/log_reset",
// "/peer_region" (peer counts by region), then everything else behind the Basic credentials:
// "/update_game_info", "/check_tovrek_game", the status pages selected by their query keys
// ("all_games=", "channel=", "channel_info=", "channel_peers=", "peer=", "allpeer=",
// "peer_ip=", "txt_ip="), "/" for the summary, "/status.json" and "/metrics" (the same
// facts for scripts and for Prometheus), and static files from the web-assets folder.
//
// Handle does the work and returns the whole answer; it touches no disk (assets and
// templates are in memory) and takes only the peer table's short locks, so it may run on
// the transmitter's loop thread. DispatchHttpPacket queues the answer on the connection.
//
// Threads: configure (SetCredentials, Assets, Templates, SetContentHost) before the node
// routes requests here; Handle from any thread afterwards. Ownership: owned by whoever
// plugs it into the tracker (CTrackerPeer::SetHttpHandler); it must outlive that use.

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "tracker/http_credentials.h"
#include "tracker/game_list.h"
#include "tracker/game_list_fetcher.h"
#include "tracker/game_names.h"
#include "tracker/http_web_assets.h"
#include "tracker/landmark.h"
#include "tracker/page_status.h"
#include "tracker/page_templates.h"
#include "tracker/tracker_peer.h"

class CPeerManager;

struct HttpTrackerRequest {
  std::string_view firstLine;                 // "GET /path?query HTTP/1.1"
  const std::string* authorization = nullptr;  // header values, null when absent
  const std::string* ifModifiedSince = nullptr;
  uint32_t remoteIp = 0;  // host order
  uint16_t remotePort = 0;
};

class CDiskPool;

class CHttpTracker : public ITrackerHttpHandler {
 public:
  // Peers an announce without "numwant" gets, as BitTorrent clients expect.
  static constexpr uint32_t kDefaultNumWant = 50;

  CHttpTracker(CPeerManager& table, uint32_t startTick);

  void SetCredentials(CHttpCredentials credentials) { m_Credentials = std::move(credentials); }
  CWebAssets& Assets() { return m_Assets; }
  CPageTemplates& Templates() { return m_Templates; }
  CLandmark& Landmark() { return m_Landmark; }
  // What the pages call each game hash; SetGameList adds the list's names too.
  CGameNames& Names() { return m_Names; }
  CStatusPages& Pages() { return m_Pages; }
  // The game list the check page shows (null: none loaded). Any thread (the fetcher's
  // thread replaces it after an update).
  void SetGameList(std::unique_ptr<CGameList> list);
  // Where "/update_game_info" fetches the game list from, and the folder "GameInfo.xml" is
  // stored in. Without a host the page says none is configured. Before serving.
  void SetContentHost(const std::string& host, uint16_t port, const std::string& programDir);

  // The seed files and folders the pages name games from are read again every
  // kSeedRescanMs, when a request comes, on the life's disk threads (never on the loop
  // that answers HTTP), so a new version gets its name without a restart. The pool must
  // stop before this object goes. Before serving.
  static constexpr uint32_t kSeedRescanMs = 30000;
  void SetSeedRescan(CDiskPool* disk, std::vector<std::string> paths, uint32_t now);

  // The whole answer to one request; "" when the request is not a GET over HTTP/1 (ignored).
  std::string Handle(const HttpTrackerRequest& request);

  // ITrackerHttpHandler (loop thread).
  int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                         const CInetAddr& local) override;

  static const std::string& BadRequestResponse();

 private:
  std::string Announce(std::string_view query, const HttpTrackerRequest& request, bool scrape);
  std::string Pages(std::string_view path, std::string_view query, const HttpTrackerRequest& request);
  std::string RegionsPage();
  // /status.json or /metrics, rendered once per report however many ask.
  std::string StatusDocument(bool metrics);

  CPeerManager& m_Table;
  CHttpCredentials m_Credentials;
  CWebAssets m_Assets;
  CPageTemplates m_Templates;
  CGameNames m_Names;
  CStatusPages m_Pages;
  CLandmark m_Landmark;
  tovrek::Mutex m_GameListMutex;
  std::shared_ptr<const CGameList> m_pGameList GUARDED_BY(m_GameListMutex);
  tovrek::Mutex m_RegionsMutex;
  CStatusPages::PeerSnapshot m_pRegionsOf GUARDED_BY(m_RegionsMutex);  // the snapshot m_strRegions shows
  std::string m_strRegions GUARDED_BY(m_RegionsMutex);
  tovrek::Mutex m_StatusMutex;
  CStatusPages::ReportPtr m_pJsonOf GUARDED_BY(m_StatusMutex);  // the report m_strJson shows
  std::string m_strJson GUARDED_BY(m_StatusMutex);
  CStatusPages::ReportPtr m_pMetricsOf GUARDED_BY(m_StatusMutex);
  std::string m_strMetrics GUARDED_BY(m_StatusMutex);
  // Queues a rescan of the seed paths when one is due (loop thread).
  void MaybeRescanSeeds();
  CDiskPool* m_pDisk = nullptr;
  std::vector<std::string> m_SeedPaths;
  uint32_t m_nLastSeedScan = 0;
  // Set while a rescan is queued or running; shared with its job.
  std::shared_ptr<std::atomic<bool>> m_pScanQueued = std::make_shared<std::atomic<bool>>(false);
  // Last member: destroyed (and its thread joined) first, before what its callback uses.
  std::unique_ptr<CGameListFetcher> m_pFetcher;
};
