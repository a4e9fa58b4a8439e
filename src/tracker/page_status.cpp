#include "tracker/page_status.h"

#include <cstdio>
#include <string_view>

#include "node/peer_kind.h"
#include "runtime/tee_clock.h"
#include "tracker/page_html.h"
#include "tracker/peer_manager.h"

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

std::string PeerRow(const PeerView& v, bool figures) {
  const CGuid& g = v.peer.GetGuid();
  std::string row = "<tr><td>" + HtmlEscape(g.ToText()) + "</td><td><a href=\"/?peer_ip=" +
                    UrlEscape(IpText(g.pubip)) + "\">" + HtmlEscape(IpText(g.pubip)) + "</a></td><td>" +
                    HtmlEscape(IpText(g.priip)) + "</td><td>" + Num(v.peer.GetPubUdpPort()) + "/" +
                    Num(v.peer.GetPubTcpPort()) + "</td><td>" + HtmlEscape(PeerKindName(v.lowerKind)) + "</td>";
  if (figures) {
    row += "<td>" + Num(v.figures.state) + "</td><td>" + Num(v.figures.uploaded) + "</td><td>" +
           Num(v.figures.downloaded) + "</td><td>" + Num(v.figures.left) + "</td><td>" + Num(v.figures.upSpeed) +
           "/" + Num(v.figures.downSpeed) + "</td>";
  } else {
    row += "<td>" + Num(v.channels) + "</td>";
  }
  return row + "</tr>\n";
}

std::string PeerTableHead(bool figures) {
  std::string h = "<table class=\"list\"><tr><th>Identifier</th><th>Public IP</th><th>Private IP</th>"
                  "<th>UDP/TCP</th><th>Kind</th>";
  h += figures ? "<th>State</th><th>Uploaded</th><th>Downloaded</th><th>Left</th><th>Speed up/down</th>"
               : "<th>Games</th>";
  return h + "</tr>\n";
}

std::string NextPage(const std::string& link, size_t shown, size_t beginAt) {
  if (shown < CStatusPages::kPageRows) return "";
  return "<p><a href=\"" + link + "&amp;BeginAt=" + Num(beginAt + shown) + "\">Next Page-&gt;</a></p>\n";
}

}  // namespace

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

std::string CStatusPages::Summary() const {
  const TableCounts c = m_Table.Counts();
  const uint32_t up = (tee_get_tick_count() - m_nStartTick) / 1000;
  char running[128];
  std::snprintf(running, sizeof running, "System Running %u Days :%u Hours :%u Minute :%u Seconds", up / 86400,
                up / 3600 % 24, up / 60 % 60, up % 60);
  std::string b = "<h1>Tracker summary</h1>\n<table class=\"summary\">\n";
  auto row = [&](const char* label, const char* link, uint64_t value) {
    b += std::string("<tr><th>") + label + "</th><td><a href=\"" + link + "\">" + Num(value) + "</a></td></tr>\n";
  };
  row("Online games", "/?all_games=", c.channels);
  row("Online clients", "/?peer=", c.peers);
  row("Online netbar", "/?peer_ip=netbar", c.byKind[2]);
  row("Online tovrek", "/?peer_ip=tovrek", c.byKind[1]);
  row("Online server", "/?peer_ip=server", c.byKind[0]);
  row("Online storage", "/?peer_ip=storage", c.byKind[3]);
  b += "<tr><th>Uploaded</th><td>" + Num(c.uploaded) + "</td></tr>\n<tr><th>Downloaded</th><td>" +
       Num(c.downloaded) + "</td></tr>\n";
  b += std::string("<tr><th>Build time</th><td>") + __DATE__ + " " + __TIME__ + "</td></tr>\n";
  b += std::string("<tr><th>Running</th><td>") + running + "</td></tr>\n</table>\n";
  return b;
}

std::string CStatusPages::Games(size_t beginAt) const {
  const std::vector<ChannelSummary> list = m_Table.Channels(beginAt, kPageRows);
  std::string b = "<h1>Games</h1>\n<table class=\"list\"><tr><th>Game hash</th><th>Peers</th><th>Servers</th>"
                  "<th>Finished</th><th>Downloading</th><th>Paused</th><th>Length</th></tr>\n";
  for (const ChannelSummary& s : list) {
    const std::string hash = HashText(s.hash.data());
    b += "<tr><td><a href=\"/?channel_info=" + hash + "\">" + hash + "</a></td><td><a href=\"/?channel_peers=" +
         hash + "\">" + Num(s.peers) + "</a></td><td>" + Num(s.servers) + "</td><td>" + Num(s.finished) +
         "</td><td>" + Num(s.downloading) + "</td><td>" + Num(s.paused) + "</td><td>" + Num(s.totalLength) +
         "</td></tr>\n";
  }
  b += "</table>\n" + NextPage("/?all_games=", list.size(), beginAt);
  return b;
}

std::string CStatusPages::ChannelInfo(const Hash& game) const {
  ChannelSummary s;
  const std::string hash = HashText(game.data());
  if (!m_Table.ChannelInfo(game, &s)) return Message("No channel for game " + hash);
  std::string b = "<h1>Game " + hash + "</h1>\n<table class=\"summary\">\n";
  auto row = [&](const char* label, uint64_t v) { b += std::string("<tr><th>") + label + "</th><td>" + Num(v) + "</td></tr>\n"; };
  row("Length", s.totalLength);
  row("Peers", s.peers);
  row("Servers", s.servers);
  row("Finished", s.finished);
  row("Downloading", s.downloading);
  row("Paused", s.paused);
  row("Lowest speed", s.minSpeed);
  row("Highest speed", s.maxSpeed);
  row("Average speed", s.avgSpeed);
  row("Uploaded", s.uploaded);
  row("Downloaded", s.downloaded);
  b += "</table>\n<p><a href=\"/?channel_peers=" + hash + "\">Peers of this game</a></p>\n";
  return b;
}

std::string CStatusPages::ChannelPeers(const Hash& game, size_t beginAt) const {
  const std::string hash = HashText(game.data());
  const std::vector<PeerView> list = m_Table.ChannelPeers(game, beginAt, kPageRows);
  std::string b = "<h1>Peers of game <a href=\"/?channel_info=" + hash + "\">" + hash + "</a></h1>\n" +
                  PeerTableHead(true);
  for (const PeerView& v : list) b += PeerRow(v, true);
  b += "</table>\n" + NextPage("/?channel_peers=" + hash, list.size(), beginAt);
  return b;
}

CStatusPages::PeerSnapshot CStatusPages::Snapshot() const {
  const uint32_t now = tee_get_tick_count();
  tovrek::MutexLock lock(&m_SnapshotMutex);
  if (!m_pSnapshot || now - m_nSnapshotTick >= kSnapshotMaxAgeMs) {
    m_pSnapshot = std::make_shared<const std::vector<PeerView>>(m_Table.AllPeers());
    m_nSnapshotTick = now;
  }
  return m_pSnapshot;
}

void CStatusPages::DropSnapshot() {
  tovrek::MutexLock lock(&m_SnapshotMutex);
  m_pSnapshot.reset();
}

std::string CStatusPages::PeersOfKind(int kind, size_t beginAt) const {
  const PeerSnapshot all = Snapshot();
  std::vector<const PeerView*> list;
  size_t index = 0;
  for (const PeerView& v : *all) {
    if (list.size() >= kPageRows) break;
    if (kind >= 0 && v.lowerKind != kind) continue;
    if (index++ < beginAt) continue;
    list.push_back(&v);
  }
  std::string title = kind < 0 ? "All peers" : std::string("Peers of kind ") + PeerKindName(static_cast<uint16_t>(kind));
  std::string b = "<h1>" + HtmlEscape(title) + "</h1>\n" + PeerTableHead(false);
  for (const PeerView* v : list) b += PeerRow(*v, false);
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
  for (const PeerView& v : *Snapshot()) {
    if (v.peer.GetGuid().pubip != ip && v.peer.GetGuid().priip != ip) continue;
    if (shown++ >= kPageRows * 10) break;
    b += PeerRow(v, false);
  }
  return b + "</table>\n";
}
