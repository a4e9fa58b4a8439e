/*
 * Renders the tracker's status pages as HTML bodies. Pages about machines and games read a shared
 * StatusReport, which Report rebuilds at most once per kReportMaxAgeMs. Pages that walk every peer
 * read a copy from Snapshot, which is refreshed at most once per kSnapshotMaxAgeMs. The games list
 * and one game's peers ask the table directly for one page of rows. The helpers in the unnamed
 * namespace turn figures into cells, and each list stops at a fixed row count, with a Next Page
 * link when a full page was shown.
 */
#include "tracker/page_status.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "node/peer_kind.h"
#include "runtime/tee_clock.h"
#include "tracker/game_names.h"
#include "tracker/page_html.h"
#include "tracker/peer_manager.h"

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

// The figures flag picks the per-game columns (state, bytes, speeds) used on a game's peer page;
// otherwise the row has one column with the number of games the peer is in. The public address
// links to that address's peer page; it is URL-escaped inside the link and HTML-escaped as text.
std::string PeerRow(const PeerView& v, bool figures) {
  const CGuid& g = v.peer.GetGuid();
  std::string row = "<tr><td>" + HtmlEscape(g.ToText()) + "</td><td><a href=\"/?peer_ip=" +
                    UrlEscape(IpText(g.pubip)) + "\">" + HtmlEscape(IpText(g.pubip)) + "</a></td><td>" +
                    HtmlEscape(IpText(g.priip)) + "</td><td>" + Num(v.peer.GetPubUdpPort()) + "/" +
                    Num(v.peer.GetPubTcpPort()) + "</td><td>" + HtmlEscape(KindWord(v.lowerKind)) + "</td>";
  if (figures) {
    // MachineStateWord takes a MachineGame, so the peer's figures are wrapped in one to get the
    // same word the summary uses.
    MachineGame g;
    g.figures = v.figures;
    row += "<td>" + HtmlEscape(MachineStateWord(g)) + " (" + Num(v.figures.state) + ")</td><td>" + Num(v.figures.uploaded) + "</td><td>" +
           Num(v.figures.downloaded) + "</td><td>" + Num(v.figures.left) + "</td><td>" + Num(v.figures.upSpeed) +
           "/" + Num(v.figures.downSpeed) + "</td>";
  } else {
    row += "<td>" + Num(v.channels) + "</td>";
  }
  return row + "</tr>\n";
}

// These headers must match the cells PeerRow writes when given the same figures flag.
std::string PeerTableHead(bool figures) {
  std::string h = "<table class=\"list\"><tr><th>Identifier</th><th>Public IP</th><th>Private IP</th>"
                  "<th>UDP/TCP</th><th>Kind</th>";
  h += figures ? "<th>State</th><th>Uploaded</th><th>Downloaded</th><th>Left</th><th>Speed up/down</th>"
               : "<th>Games</th>";
  return h + "</tr>\n";
}

// A page shorter than kPageRows is the last one, so it gets no link. Otherwise the link asks for
// the rows after these: beginAt 100 with 100 shown gives BeginAt=200. The & is written as &amp;
// because the URL sits inside an attribute.
std::string NextPage(const std::string& link, size_t shown, size_t beginAt) {
  if (shown < CStatusPages::kPageRows) return "";
  return "<p><a href=\"" + link + "&amp;BeginAt=" + Num(beginAt + shown) + "\">Next Page-&gt;</a></p>\n";
}


std::string RefreshTag() {
  return "<meta http-equiv=\"refresh\" content=\"" + Num(CStatusPages::kRefreshSeconds) + "\">\n";
}

// Binary megabytes with one decimal: 1572864 bytes gives "1.5 MiB".
std::string MiB(uint64_t bytes) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// MiB to read, the exact count on hover.
std::string BytesCell(uint64_t bytes) { return "<span title=\"" + Num(bytes) + " bytes\">" + MiB(bytes) + "</span>"; }

std::string SpeedText(uint64_t bytesPerSecond) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  return text;
}

// Whole seconds below a minute, minutes below an hour, then hours and minutes: 3725000 ms gives
// 3725 s, shown as "1 h 2 min ago".
std::string AgoText(uint32_t ms) {
  const uint32_t s = ms / 1000;
  if (s < 60) return Num(s) + " s ago";
  if (s < 3600) return Num(s / 60) + " min ago";
  return Num(s / 3600) + " h " + Num(s / 60 % 60) + " min ago";
}

// An unnamed game is titled by the first 8 hex digits of its hash, and the id is added only when
// it is non-zero.
std::string GameTitle(const GameStatus& g) {
  std::string t = g.name.empty() ? "Game " + g.hashText.substr(0, 8) : g.name;
  if (g.id) t += " (id " + Num(g.id) + ")";
  return t + ", version " + g.version;
}

std::string GameName(const GameStatus& g) { return g.name.empty() ? "(unnamed) " + g.hashText.substr(0, 8) : g.name; }

std::string Glance(const StatusTotals& t) {
  std::string b = "<p class=\"glance\">";
  b += Num(t.games) + " games &middot; " + Num(t.machinesOnline) + " machines online";
  // The gone count appears only when it is non-zero.
  if (t.machinesGone) b += " (" + Num(t.machinesGone) + " gone)";
  b += " &middot; <span class=\"state-complete\">" + Num(t.complete + t.completeGone) + " complete</span>";
  b += " &middot; <span class=\"state-downloading\">" + Num(t.downloading) + " downloading</span>";
  // Trouble is coloured only when there is some.
  b += std::string(" &middot; <span") + (t.stalled ? " class=\"state-stalled\"" : "") + ">" + Num(t.stalled) +
       " stalled</span>";
  b += std::string(" &middot; <span") + (t.errors ? " class=\"state-error\"" : "") + ">" + Num(t.errors) +
       " in error</span>";
  b += " &middot; " + SpeedText(t.downSpeed) + " down</p>\n";
  return b;
}

std::string GameTableHead() {
  return "<table class=\"list games\"><tr><th>Game</th><th>Id</th><th>Version</th><th>Complete</th>"
         "<th>Downloading</th><th>Stalled</th><th>Other</th><th>Left early</th><th>Speed</th><th>Fetched</th>"
         "<th>Served by servers</th><th>Served by peers</th></tr>\n";
}

std::string GameRow(const GameStatus& g) {
  std::string complete = Num(g.complete);
  // The gone machines are appended only when there are some, for example "12 + 3 gone".
  if (g.completeGone) complete += " + " + Num(g.completeGone) + " gone";
  return "<tr><td><a href=\"/?channel_info=" + g.hashText + "\">" + HtmlEscape(GameName(g)) + "</a></td><td>" +
         Num(g.id) + "</td><td>" + HtmlEscape(g.version) + "</td><td>" + complete + "</td><td>" +
         Num(g.downloading) + "</td><td" + (g.stalled ? " class=\"state-stalled\"" : "") + ">" + Num(g.stalled) +
         "</td><td>" + Num(g.other) + "</td><td>" + Num(g.goneIncomplete) + "</td><td>" + SpeedText(g.downSpeed) +
         "</td><td>" + BytesCell(g.downloaded) + "</td><td>" + BytesCell(g.servedByServers) + "</td><td>" +
         BytesCell(g.servedByPeers) + "</td></tr>\n";
}

std::string MachineTableHead(bool withGame) {
  return std::string("<table class=\"list machines\"><tr><th>Address</th><th>Kind</th>") +
         (withGame ? "<th>Game</th>" : "") +
         "<th>State</th><th>Progress</th><th>Speed down / up</th><th>Last seen</th></tr>\n";
}

// One row per game of the machine (only `onlyGame` when given); the number of rows.
size_t MachineRows(const MachineStatus& m, const std::array<uint8_t, 20>* onlyGame, const StatusReport& r,
                   std::string* b) {
  // The address and kind cells are built once and repeated in every row of this machine. The
  // private address is added in brackets only when it differs from the public one.
  const std::string address = "<td><a href=\"/?peer_ip=" + UrlEscape(IpText(m.guid.pubip)) + "\">" +
                              HtmlEscape(IpText(m.guid.pubip)) + "</a>" +
                              (m.guid.priip != m.guid.pubip ? " (" + HtmlEscape(IpText(m.guid.priip)) + ")" : "") +
                              "</td><td>" + HtmlEscape(KindWord(m.kind)) + "</td>";
  // An offline machine shows "gone" instead of a time.
  const std::string seen = m.online ? AgoText(m.lastSeenAgoMs) : "gone";
  size_t rows = 0;
  // A machine in no game still gets one "registered" row on the summary. On a one-game page
  // (onlyGame set) it gets none.
  if (m.games.empty() && !onlyGame) {
    *b += "<tr>" + address + "<td>-</td><td>registered</td><td></td><td></td><td>" + seen + "</td></tr>\n";
    return 1;
  }
  for (const MachineGame& g : m.games) {
    if (onlyGame && g.game != *onlyGame) continue;
    std::string state = MachineStateWord(g);
    // The state word becomes a CSS class such as state-downloading.
    std::string cls = "state-" + state;
    std::replace(cls.begin(), cls.end(), ' ', '-');  // "state 42" is one class
    // A gone game keeps its last state and adds how it ended, for example "downloading, left 5 min
    // ago".
    if (g.gone) {
      state += g.silent ? ", gone silent " : ", left ";
      state += AgoText(g.goneAgoMs);
      cls += " gone";
    }
    std::string game;
    // The game column exists only on the summary, which matches MachineTableHead(false) on a
    // game's own page. A game missing from the report is shown by its hash.
    if (!onlyGame) {
      const GameStatus* s = r.FindGame(g.game);
      const std::string hash = HashText(g.game.data());
      game = "<td><a href=\"/?channel_info=" + hash + "\">" + HtmlEscape(s ? GameName(*s) : hash) +
             (s ? " " + HtmlEscape(s->version) : "") + "</a></td>";
    }
    char progress[32];
    // progressPermille counts tenths of a percent: 457 prints "45.7 %".
    std::snprintf(progress, sizeof progress, "%u.%u %%", g.progressPermille / 10, g.progressPermille % 10);
    *b += "<tr class=\"" + cls + "\">" + address + game + "<td>" + HtmlEscape(state) + "</td><td>" + progress +
          "</td><td>" + (g.gone ? "" : SpeedText(g.figures.downSpeed) + " / " + SpeedText(g.figures.upSpeed)) +
          "</td><td>" + seen + "</td></tr>\n";
    ++rows;
  }
  return rows;
}

std::string Legend(uint32_t stallMs) {
  // The stall time is shown in whole seconds by truncation, so 2500 ms reads as 2 s.
  return "<p class=\"legend\">Kinds: Server (0) a café server, TovRek (1) a player machine, NetBar (2) a café's "
         "bar node, Storage (3) a storage server; any other client type shows as Unknow with its number "
         "(4 and 5 are the LAN-class types café servers and deploy targets run with). "
         "States: complete (holds the whole game), downloading, stalled (downloading, no bytes for " +
         Num(stallMs / 1000) +
         " s), paused, waiting, error, starting, checking; \"left\" and \"gone silent\" mark machines that "
         "stopped reporting, shown with the state they ended in. Pages reload every " +
         Num(CStatusPages::kRefreshSeconds) + " s.</p>\n";
}

}  // namespace

// Returns the numbers PeersOfKind turns back into link names; only the lower kinds 0 to 3 are
// named.
int CStatusPages::KindFromName(std::string_view name) {
  if (name == "server") return 0;
  if (name == "tovrek") return 1;
  if (name == "netbar") return 2;
  if (name == "storage") return 3;
  return -1;
}

std::string CStatusPages::Message(const std::string& text) {
  return "<p class=\"message\">" + HtmlEscape(text) + "</p>\n";
}

// Callers share one report. It is rebuilt under the mutex only when none exists or it is at least
// kReportMaxAgeMs old, and a caller keeps its shared_ptr even after a newer report replaces it.
// The unsigned difference now - m_nReportTick still gives the elapsed time across a tick-count
// wrap.
CStatusPages::ReportPtr CStatusPages::Report() const {
  const uint32_t now = tee_get_tick_count();
  tovrek::MutexLock lock(&m_ReportMutex);
  if (!m_pReport || now - m_nReportTick >= kReportMaxAgeMs) {
    m_pReport = std::make_shared<const StatusReport>(StatusReport::Build(m_Table, m_pNames, m_nStartTick, now, m_nStallMs));
    m_nReportTick = now;
  }
  return m_pReport;
}

std::string CStatusPages::Summary() const {
  const ReportPtr report = Report();
  const StatusReport& r = *report;
  // Counts come from the table now, while the rest of the page comes from the report, so the two
  // can differ by up to kReportMaxAgeMs.
  const TableCounts c = m_Table.Counts();
  const uint32_t up = r.uptimeSec;
  char running[128];
  // Uptime is split by division: 90061 s gives 1 day, 1 hour, 1 minute and 1 second.
  std::snprintf(running, sizeof running, "System Running %u Days :%u Hours :%u Minute :%u Seconds", up / 86400,
                up / 3600 % 24, up / 60 % 60, up % 60);
  std::string b = RefreshTag() + "<h1>The café at a glance</h1>\n" + Glance(r.totals);
  b += "<h2>Games</h2>\n" + GameTableHead();
  for (const GameStatus& g : r.games) b += GameRow(g);
  b += "</table>\n";
  b += "<h2>Machines</h2>\n" + MachineTableHead(true);
  size_t rows = 0;
  for (const MachineStatus& m : r.machines) {
    // The limit is checked before each machine, and one machine can add several rows, so the table
    // may end somewhat past kMachineRows.
    if (rows >= kMachineRows) break;
    rows += MachineRows(m, nullptr, r, &b);
  }
  b += "</table>\n";
  // The note also shows when the report itself was cut short (truncated).
  if (rows >= kMachineRows || r.truncated) b += "<p class=\"message\">More machines than this page shows.</p>\n";
  b += Legend(m_nStallMs);
  b += "<h2>Tracker</h2>\n<table class=\"summary\">\n";
  auto row = [&](const char* label, const char* link, uint64_t value) {
    b += std::string("<tr><th>") + label + "</th><td><a href=\"" + link + "\">" + Num(value) + "</a></td></tr>\n";
  };
  row("Online games", "/?all_games=", c.channels);
  row("Online clients", "/?peer=", c.peers);
  row("Online netbar", "/?peer_ip=netbar", r.totals.onlineByKind[2]);
  row("Online tovrek", "/?peer_ip=tovrek", r.totals.onlineByKind[1]);
  row("Online server", "/?peer_ip=server", r.totals.onlineByKind[0]);
  row("Online storage", "/?peer_ip=storage", r.totals.onlineByKind[3]);
  // Slots 0 to 3 follow KindFromName's numbering; slot 4 links to the page of every peer.
  row("Online other kinds", "/?peer=", r.totals.onlineByKind[4]);
  b += "<tr><th>Uploaded</th><td>" + BytesCell(r.totals.uploaded) + "</td></tr>\n<tr><th>Downloaded</th><td>" +
       BytesCell(r.totals.downloaded) + "</td></tr>\n";
  b += "<tr><th>Contacts refused</th><td>" + Num(r.totals.refused) + "</td></tr>\n";
  b += std::string("<tr><th>Build time</th><td>") + __DATE__ + " " + __TIME__ + "</td></tr>\n";
  b += std::string("<tr><th>Running</th><td>") + running + "</td></tr>\n</table>\n";
  b += "<p><a href=\"/status.json\">status.json</a> &middot; <a href=\"/metrics\">metrics</a></p>\n";
  return b;
}

std::string CStatusPages::Games(size_t beginAt) const {
  // Only one page of channels is fetched from the table, starting at beginAt.
  const std::vector<ChannelSummary> list = m_Table.Channels(beginAt, kPageRows);
  std::string b = "<h1>Games</h1>\n<table class=\"list\"><tr><th>Game hash</th><th>Name</th><th>Version</th>"
                  "<th>Peers</th><th>Servers</th><th>Finished</th><th>Downloading</th><th>Paused</th><th>Length</th>"
                  "</tr>\n";
  for (const ChannelSummary& s : list) {
    const std::string hash = HashText(s.hash.data());
    GameLabel label;
    // Without a name source or a match, the label keeps its default name and gets the short
    // version derived from the hash.
    if (!m_pNames || !m_pNames->Find(s.hash, &label)) label.version = CGameNames::ShortVersion(s.hash);
    b += "<tr><td><a href=\"/?channel_info=" + hash + "\">" + hash + "</a></td><td>" + HtmlEscape(label.name) +
         "</td><td>" + HtmlEscape(label.version) + "</td><td><a href=\"/?channel_peers=" +
         hash + "\">" + Num(s.peers) + "</a></td><td>" + Num(s.servers) + "</td><td>" + Num(s.finished) +
         "</td><td>" + Num(s.downloading) + "</td><td>" + Num(s.paused) + "</td><td>" + Num(s.totalLength) +
         "</td></tr>\n";
  }
  b += "</table>\n" + NextPage("/?all_games=", list.size(), beginAt);
  return b;
}

std::string CStatusPages::ChannelInfo(const Hash& game) const {
  const std::string hash = HashText(game.data());
  const ReportPtr report = Report();
  // A game absent from the report gets the message page even when the table holds a channel for
  // it.
  const GameStatus* g = report->FindGame(game);
  if (!g) return Message("No channel for game " + hash);
  ChannelSummary s;
  // The channel figures are added only while the table still has the channel.
  const bool online = m_Table.ChannelInfo(game, &s);
  std::string b = RefreshTag() + "<h1>" + HtmlEscape(GameTitle(*g)) + "</h1>\n";
  // Who holds this version comes first; the figures below it.
  b += "<p class=\"glance\"><span class=\"state-complete\">" + Num(g->complete) + " complete</span> (" +
       Num(g->completeGone) + " more gone) &middot; " + Num(g->downloading) +
       " downloading &middot; <span class=\"state-stalled\">" + Num(g->stalled) + " stalled</span> &middot; " +
       Num(g->other) + " other &middot; " + Num(g->goneIncomplete) + " left before finishing &middot; " +
       SpeedText(g->downSpeed) + " down</p>\n";
  b += "<h2>Machines</h2>\n" + MachineTableHead(false);
  size_t rows = 0;
  for (const MachineStatus& m : report->machines) {
    if (rows >= kMachineRows) break;
    rows += MachineRows(m, &game, *report, &b);
  }
  b += "</table>\n<h2>Figures</h2>\n<table class=\"summary\">\n";
  auto text = [&](const char* label, const std::string& v) {
    b += std::string("<tr><th>") + label + "</th><td>" + v + "</td></tr>\n";
  };
  auto row = [&](const char* label, uint64_t v) { text(label, Num(v)); };
  text("Game hash", hash);
  row("Game id", g->id);
  text("Version", HtmlEscape(g->version));
  text("Length", BytesCell(g->length));
  row("Complete", g->complete);
  row("Complete and gone", g->completeGone);
  row("Downloading", g->downloading);
  row("Stalled", g->stalled);
  row("Other states", g->other);
  row("Left before finishing", g->goneIncomplete);
  text("Speed down", SpeedText(g->downSpeed));
  text("Speed up", SpeedText(g->upSpeed));
  text("Fetched by machines", BytesCell(g->downloaded));
  text("Served by servers", BytesCell(g->servedByServers));
  text("Served by peers", BytesCell(g->servedByPeers));
  if (online) {
    row("Peers", s.peers);
    row("Servers", s.servers);
    row("Finished", s.finished);
    row("Paused", s.paused);
    row("Lowest speed", s.minSpeed);
    row("Highest speed", s.maxSpeed);
    row("Average speed", s.avgSpeed);
  }
  b += "</table>\n" + Legend(m_nStallMs);
  b += "<p><a href=\"/?channel_peers=" + hash + "\">Peers of this game</a> &middot; <a href=\"/\">Summary</a></p>\n";
  return b;
}

std::string CStatusPages::ChannelPeers(const Hash& game, size_t beginAt) const {
  const std::string hash = HashText(game.data());
  // The table returns at most kPageRows peers starting at beginAt, so no snapshot is needed here.
  const std::vector<PeerView> list = m_Table.ChannelPeers(game, beginAt, kPageRows);
  std::string b = "<h1>Peers of game <a href=\"/?channel_info=" + hash + "\">" + hash + "</a></h1>\n" +
                  PeerTableHead(true);
  for (const PeerView& v : list) b += PeerRow(v, true);
  b += "</table>\n" + NextPage("/?channel_peers=" + hash, list.size(), beginAt);
  return b;
}

// Works like Report: one copy of all peers per kSnapshotMaxAgeMs, shared by every page that walks
// them. AllPeers runs under the snapshot mutex, so concurrent callers wait for one copy instead of
// each taking their own.
CStatusPages::PeerSnapshot CStatusPages::Snapshot() const {
  const uint32_t now = tee_get_tick_count();
  tovrek::MutexLock lock(&m_SnapshotMutex);
  if (!m_pSnapshot || now - m_nSnapshotTick >= kSnapshotMaxAgeMs) {
    m_pSnapshot = std::make_shared<const std::vector<PeerView>>(m_Table.AllPeers());
    m_nSnapshotTick = now;
  }
  return m_pSnapshot;
}

// Callers already holding the old copy keep it; only the next Snapshot call copies again.
void CStatusPages::DropSnapshot() {
  tovrek::MutexLock lock(&m_SnapshotMutex);
  m_pSnapshot.reset();
}

std::string CStatusPages::PeersOfKind(int kind, size_t beginAt) const {
  const PeerSnapshot all = Snapshot();
  std::vector<const PeerView*> list;
  size_t index = 0;
  // index counts matching peers only, so beginAt skips that many of this kind, and the walk ends
  // once a page is full.
  for (const PeerView& v : *all) {
    if (list.size() >= kPageRows) break;
    // Kinds are compared against the lower field only.
    if (kind >= 0 && v.lowerKind != kind) continue;
    if (index++ < beginAt) continue;
    list.push_back(&v);
  }
  std::string title = kind < 0 ? "All peers" : std::string("Peers of kind ") + PeerKindName(static_cast<uint16_t>(kind));
  std::string b = "<h1>" + HtmlEscape(title) + "</h1>\n" + PeerTableHead(false);
  for (const PeerView* v : list) b += PeerRow(*v, false);
  // Kinds 0 to 2 map to their own names, and every other non-negative kind links as storage.
  const std::string link = kind < 0 ? "/?peer=" : "/?peer_ip=" + std::string(kind == 0   ? "server"
                                                                              : kind == 1 ? "tovrek"
                                                                              : kind == 2 ? "netbar"
                                                                                          : "storage");
  b += "</table>\n" + NextPage(link, list.size(), beginAt);
  return b;
}

std::string CStatusPages::PeersAt(uint32_t ip) const {
  std::string b = "<h1>Peers at " + HtmlEscape(IpText(ip)) + "</h1>\n" + PeerTableHead(false);
  // One address shows few peers; a crowded one is cut at a page of rows.
  size_t shown = 0;
  // A peer matches on either address, so all peers behind a shared public address show.
  for (const PeerView& v : *Snapshot()) {
    if (v.peer.GetGuid().pubip != ip && v.peer.GetGuid().priip != ip) continue;
    // shown is checked before it grows, so at most kPageRows * 10 (1000) rows print.
    if (shown++ >= kPageRows * 10) break;
    b += PeerRow(v, false);
  }
  return b + "</table>\n";
}
