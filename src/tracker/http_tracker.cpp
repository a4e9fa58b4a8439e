/*
 * Answers the tracker's HTTP requests: Handle splits the GET line into path and query and sends
 * announces and scrapes to Announce, which updates the peer table and builds a bencoded body,
 * while every other path except "/ip_info" must pass the credentials check before Pages picks a
 * status page, a JSON or metrics report, or a static asset. Region and status renderings are
 * cached per peer snapshot or report pointer, each under its own mutex. Before any request is
 * handled, MaybeRescanSeeds may queue one background job that reads the seed paths into the game
 * names again. DispatchHttpPacket collects the header values, calls Handle and queues the whole
 * answer on a connection that closes after sending.
 */
#include "tracker/http_tracker.h"

#include "runtime/disk_pool.h"
#include "runtime/tee_clock.h"

#include <arpa/inet.h>

#include <cstring>

#include "buffer/ring_buffer.h"
#include "net/http_socket.h"
#include "runtime/console_sink.h"
#include "runtime/tee_text.h"
#include "tracker/http_announce_query.h"
#include "tracker/http_announce_reply.h"
#include "tracker/page_html.h"
#include "tracker/page_location.h"
#include "tracker/peer_manager.h"
#include "tracker/status_json.h"
#include "tracker/status_metrics.h"

namespace {

// Task state a peer announces itself in: finished when nothing is left.
constexpr uint16_t kStateDownloading = 4;
constexpr uint16_t kStateFinished = 6;

bool ParseHashText(std::string_view text, CPeerManager::Hash* out) {
  // Fewer than 40 characters is refused outright; otherwise the result is accepted only when
  // tee_hex_decode returns 0 for the 20 bytes of the hash.
  if (text.size() < 40) return false;
  return tee_hex_decode(text.data(), 20, out->data()) == 0;
}

size_t BeginAt(std::string_view query) {
  const std::string_view v = QueryValue(query, "BeginAt");
  size_t n = 0;
  // At most the first 9 digits are read, so the value stays below 10^9; any non-digit among them
  // gives 0, the same as an absent key. For example, "BeginAt=120" gives 120, and "BeginAt=12x"
  // gives 0.
  for (size_t i = 0; i < v.size() && i < 9; ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    n = n * 10 + static_cast<size_t>(v[i] - '0');
  }
  return n;
}

// A 200 answer with a body that is not a page (no templates round it).
std::string PlainResponse(const char* type, const std::string& body) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\nServer: TovRek/1.0.0\r\n\r\n" +
         body;
}

bool HasKey(std::string_view query, std::string_view key) {
  // "key=" at the start or after '&'.
  for (size_t at = query.find(key); at != std::string_view::npos; at = query.find(key, at + 1)) {
    // The match must start the query or follow '&' or '?', and the next character must be '='. So
    // "xchannel=1" does not match key "channel", and a bare "channel" without '=' does not either.
    if ((at == 0 || query[at - 1] == '&' || query[at - 1] == '?') && at + key.size() < query.size() + 1 &&
        query.substr(at + key.size(), 1) == "=") {
      return true;
    }
  }
  return false;
}

}  // namespace

CHttpTracker::CHttpTracker(CPeerManager& table, uint32_t startTick) : m_Table(table), m_Pages(table, startTick) {
  // The status pages name games through m_Names, so SetGameList and the seed rescans that add
  // names to it show up on later pages.
  m_Pages.SetNames(&m_Names);
}

const std::string& CHttpTracker::BadRequestResponse() {
  static const std::string kText =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\nServer: TovRek/1.0.0\r\n\r\n";
  return kText;
}

void CHttpTracker::SetGameList(std::unique_ptr<CGameList> list) {
  // The names go in before the list is published. A null list adds nothing and leaves m_pGameList
  // null, so the check page then has no list.
  if (list) m_Names.AddList(*list);
  std::shared_ptr<const CGameList> shared(std::move(list));
  tovrek::MutexLock lock(&m_GameListMutex);
  m_pGameList = std::move(shared);
}

void CHttpTracker::SetContentHost(const std::string& host, uint16_t port, const std::string& programDir) {
  if (host.empty()) return;
  // The callback calls SetGameList on the fetcher's thread, which is why m_pGameList is behind a
  // mutex. An empty host leaves m_pFetcher null, and "/update_game_info" then says none is
  // configured.
  m_pFetcher = std::make_unique<CGameListFetcher>(
      host, port, programDir, [this](std::unique_ptr<CGameList> list) { SetGameList(std::move(list)); });
}

std::string CHttpTracker::Handle(const HttpTrackerRequest& request) {
  MaybeRescanSeeds();
  std::string_view line = request.firstLine;
  // Anything but a GET carrying " HTTP/1" gives "", which DispatchHttpPacket turns into -1 without
  // answering.
  if (line.substr(0, 4) != "GET " || line.find(" HTTP/1") == std::string_view::npos) return "";
  // The target lies between "GET " and the last " HTTP/1". For example, "GET /scrape?info_hash=x
  // HTTP/1.1" gives target "/scrape?info_hash=x", path "/scrape" and query "info_hash=x".
  std::string_view target = line.substr(4, line.rfind(" HTTP/1") - 4);
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  // Announce and scrape count only with a '?'. A bare "/announce" falls through to the credentials
  // check and then to the assets, which answer 404 for an unknown path.
  if (path == "/announce" && q != std::string_view::npos) return Announce(query, request, false);
  if (path == "/scrape" && q != std::string_view::npos) return Announce(query, request, true);
  if (path == "/ip_info") {
    // Only the first 16 characters of the "ip" value are passed on.
    return m_Templates.Page(CLocationPages::IpInfo(m_Landmark, std::string(QueryValue(query, "ip").substr(0, 16))));
  }
  // Everything past here changes the tracker or shows its peers: only for the operator.
  if (!m_Credentials.Check(request.authorization)) return CHttpCredentials::UnauthorizedResponse();
  if (path == "/log_reset") {
    // What the handler keeps between requests is the copy of the table the pages read and
    // the regions page drawn from it: both go, so the next page shows the table as it is.
    m_Pages.DropSnapshot();
    {
      tovrek::MutexLock lock(&m_RegionsMutex);
      m_pRegionsOf.reset();
      std::string().swap(m_strRegions);
    }
    return m_Templates.Page(CStatusPages::Message("Log reset"));
  }
  if (path == "/peer_region") return m_Templates.Page(RegionsPage());
  return Pages(path, query, request);
}

std::string CHttpTracker::RegionsPage() {
  // Rendered once per table snapshot: a client asking in a loop gets the same page until
  // the snapshot is renewed.
  const CStatusPages::PeerSnapshot peers = m_Pages.Snapshot();
  tovrek::MutexLock lock(&m_RegionsMutex);
  // The comparison is by snapshot pointer, so the page is rendered again only when m_Pages hands
  // out a new snapshot, or after "/log_reset" clears m_pRegionsOf.
  if (m_pRegionsOf != peers) {
    m_strRegions = CLocationPages::Regions(m_Landmark, *peers);
    m_pRegionsOf = peers;
  }
  return m_strRegions;
}

std::string CHttpTracker::StatusDocument(bool metrics) {
  // A scraper polling every second, or several at once, costs one rendering per report.
  const CStatusPages::ReportPtr report = m_Pages.Report();
  tovrek::MutexLock lock(&m_StatusMutex);
  // JSON and metrics each keep their own cached text and report pointer, so asking for one does
  // not invalidate the other.
  CStatusPages::ReportPtr& of = metrics ? m_pMetricsOf : m_pJsonOf;
  std::string& text = metrics ? m_strMetrics : m_strJson;
  if (of != report) {
    text = metrics ? StatusMetrics(*report) : StatusJson(*report);
    of = report;
  }
  return PlainResponse(metrics ? "text/plain; version=0.0.4; charset=utf-8" : "application/json", text);
}

std::string CHttpTracker::Announce(std::string_view query, const HttpTrackerRequest& request, bool scrape) {
  AnnounceQuery a;
  // A scrape needs only info_hash; an announce also needs port. A failed parse or a missing field
  // is logged with the sender's address and answered 400.
  if (ParseAnnounceQuery(query, &a) != 0 || !a.has_info_hash || (!scrape && !a.has_port)) {
    TEE_CONSOLE("ProcessHttp_PeerJoinGame: SHA1 From:%s Error\n", IpText(request.remoteIp).c_str());
    return BadRequestResponse();
  }
  CPeerManager::Hash game;
  std::memcpy(game.data(), a.info_hash, game.size());
  // A peer is identified by its address alone: the same address is given as both address fields,
  // and the port fills all four port fields. So two clients behind one address share one table
  // entry.
  const CGuid guid(0, 0, 0, 0, request.remoteIp, request.remoteIp);
  std::vector<AnnouncePeer> peers;
  if (!scrape) {
    const CPeerBase self(guid, a.port, a.port, a.port, a.port);
    if (a.Stopped()) {
      // A "stopped" announce only removes the peer: it updates no figures and asks for no peers,
      // so the reply's peer list is empty.
      m_Table.RemovePeer(guid);
    } else {
      PeerTransfer figures;
      figures.state = a.left == 0 ? kStateFinished : kStateDownloading;
      figures.uploaded = a.uploaded;
      figures.downloaded = a.downloaded;
      figures.left = a.left;
      // The game's length as the client sees it; figures that cannot add up give no length.
      const uint64_t length = a.left <= UINT64_MAX - a.downloaded ? a.left + a.downloaded : 0;
      m_Table.UpdateChannel(game, length, self, static_cast<uint16_t>(a.client_type), figures);
      // An announcer comes back once per interval we gave it; two missed ones mean gone.
      m_Table.AllowSilence(guid, 2 * kAnnounceIntervalSeconds * 1000);
      const uint32_t want = a.has_numwant ? a.numwant : kDefaultNumWant;
      std::vector<CPeerBase> found;
      // A numwant of 0 asks the table for nothing. The announcer's own entry is skipped even if
      // FindPeers returns it, so a reply may hold fewer than want peers.
      if (want > 0 && m_Table.FindPeers(game, guid, 0, want, &found) > 0) {
        for (const CPeerBase& p : found) {
          if (p.GetGuid() == guid) continue;
          peers.push_back({p.GetGuid().pubip, p.GetPubTcpPort(), p.GetGuid().ToText()});
        }
      }
    }
  }
  ChannelSummary s;
  const bool known = m_Table.ChannelInfo(game, &s);
  // An unknown game reports 0 and 0. Paused peers are counted as incomplete together with
  // downloading ones.
  const uint32_t complete = known ? s.finished : 0;
  const uint32_t incomplete = known ? s.downloading + s.paused : 0;
  const std::string body = scrape ? BuildScrapeBody(complete, incomplete)
                                  : BuildAnnounceBody(complete, incomplete, peers, a.compact);
  // The raw 20-byte hash is passed along with the body to build the reply.
  return BuildTrackerTextResponse(body, a.info_hash);
}

std::string CHttpTracker::Pages(std::string_view path, std::string_view query, const HttpTrackerRequest& request) {
  (void)request;
  if (path == "/update_game_info") {
    if (!m_pFetcher) return m_Templates.Page(CStatusPages::Message("No content-management host is configured"));
    // The fetch runs on the fetcher's thread; the check page shows the new list once it
    // arrived.
    return m_Templates.Page(CStatusPages::Message(m_pFetcher->Start() ? "Game list update started"
                                                                     : "A game list update is already running"));
  }
  // This matches the name anywhere in the path, not only as the whole path.
  if (path.find("/check_tovrek_game") != std::string_view::npos) {
    std::shared_ptr<const CGameList> list;
    {
      tovrek::MutexLock lock(&m_GameListMutex);
      // Only the shared pointer is copied under the lock; the page is rendered without it, and the
      // copy keeps the list alive if the fetcher replaces it meanwhile.
      list = m_pGameList;
    }
    return m_Templates.Page(CLocationPages::GameCheck(list.get(), m_Table));
  }
  if (path == "/status.json") return StatusDocument(false);
  if (path == "/metrics") return StatusDocument(true);
  CPeerManager::Hash game;
  if (path == "/") {
    const size_t begin = BeginAt(query);
    // The first key present wins, in this order: all_games/channel, channel_info, channel_peers,
    // peer/allpeer, then peer_ip/txt_ip. BeginAt pages through the long lists.
    if (HasKey(query, "all_games") || HasKey(query, "channel")) return m_Templates.Page(m_Pages.Games(begin));
    if (HasKey(query, "channel_info")) {
      // A channel hash that is not valid hex text gets a bare 404, not a page.
      if (!ParseHashText(QueryValue(query, "channel_info"), &game)) return CWebAssets::NotFoundResponse();
      return m_Templates.Page(m_Pages.ChannelInfo(game));
    }
    if (HasKey(query, "channel_peers")) {
      if (!ParseHashText(QueryValue(query, "channel_peers"), &game)) return CWebAssets::NotFoundResponse();
      return m_Templates.Page(m_Pages.ChannelPeers(game, begin));
    }
    if (HasKey(query, "peer") || HasKey(query, "allpeer")) return m_Templates.Page(m_Pages.PeersOfKind(-1, begin));
    for (std::string_view key : {std::string_view("peer_ip"), std::string_view("txt_ip")}) {
      if (!HasKey(query, key)) continue;
      const std::string_view v = QueryValue(query, key);
      // The value is first tried as a kind name. Only when that fails is it read as a dotted IPv4
      // address of at most 15 characters, the longest such form.
      const int kind = CStatusPages::KindFromName(v);
      if (kind >= 0) return m_Templates.Page(m_Pages.PeersOfKind(kind, begin));
      in_addr addr{};
      const std::string text(v.substr(0, 15));
      if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return m_Templates.Page(CStatusPages::Message("Not an IPv4 address: " + text));
      }
      // inet_pton gives network order; the pages get host order, as remoteIp is.
      return m_Templates.Page(m_Pages.PeersAt(ntohl(addr.s_addr)));
    }
    return m_Templates.Page(m_Pages.Summary());
  }
  // Any path other than "/" and the routes above is looked up among the in-memory assets, with
  // If-Modified-Since for a possible 304.
  return m_Assets.Serve(path, request.ifModifiedSince);
}

namespace {
class SeedRescanJob : public CDiskJob {
 public:
  SeedRescanJob(CGameNames* names, std::vector<std::string> paths, std::shared_ptr<std::atomic<bool>> queued)
      : m_pNames(names), m_Paths(std::move(paths)), m_pQueued(std::move(queued)) {
    // resultWanted is false and Done does nothing: the pool has no result to hand back.
    resultWanted = false;
  }
  // Clearing the shared flag on destruction, whether Run happened or not, is what lets
  // MaybeRescanSeeds queue the next scan.
  ~SeedRescanJob() override { m_pQueued->store(false); }
  void Run() override {
    for (const std::string& path : m_Paths) m_pNames->AddSeeds(path);
  }
  void Done() override {}

 private:
  CGameNames* const m_pNames;
  const std::vector<std::string> m_Paths;
  const std::shared_ptr<std::atomic<bool>> m_pQueued;
};
}  // namespace

void CHttpTracker::SetSeedRescan(CDiskPool* disk, std::vector<std::string> paths, uint32_t now) {
  m_pDisk = disk;
  m_SeedPaths = std::move(paths);
  m_nLastSeedScan = now;
}

void CHttpTracker::MaybeRescanSeeds() {
  if (!m_pDisk || m_SeedPaths.empty()) return;
  const uint32_t now = tee_get_tick_count();
  // The unsigned subtraction stays right across a tick-counter wrap. exchange(true) both tests and
  // sets the flag, so a second request does not queue a job while one is pending. When the flag
  // was already set, m_nLastSeedScan is left alone and a later request tries again.
  if (now - m_nLastSeedScan < kSeedRescanMs || m_pScanQueued->exchange(true)) return;
  m_nLastSeedScan = now;
  std::unique_ptr<CDiskJob> job = std::make_unique<SeedRescanJob>(&m_Names, m_SeedPaths, m_pScanQueued);
  // One strand for the names, keyed by their address: a scan never overlaps the last one.
  m_pDisk->Submit(reinterpret_cast<uintptr_t>(&m_Names), job);
}

int CHttpTracker::DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                                     const CInetAddr& local) {
  (void)local;
  if (!connection) return -1;
  const CHttpHead& head = connection->Head();
  HttpTrackerRequest request;
  request.firstLine = firstLine;
  request.authorization = head.Find("Authorization");
  request.ifModifiedSince = head.Find("If-Modified-Since");
  request.remoteIp = remote.GetIp();
  request.remotePort = remote.GetPort();
  const std::string answer = Handle(request);
  // The connection's HTTP state is reset before the answer is checked, so an ignored request also
  // leaves the connection ready.
  connection->ResetHttpState();
  if (answer.empty()) return -1;
  auto buffer = tovrek::MakeRef<RingBuffer>();
  // If the ring buffer refuses the answer, nothing is sent and -1 is returned.
  if (buffer->Add(answer.data(), static_cast<uint32_t>(answer.size())) != 0) return -1;
  // One request per connection: the answers say "Connection: close" (the static files'
  // keep-alive included, they are small), and a closed connection frees its slot at once.
  connection->SetCloseAfterSend(true);
  return connection->QueueBuffers(std::move(buffer), nullptr, true);
}
