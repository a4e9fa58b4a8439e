/*
 * Builds three page bodies from the location data, the peer table and the game list. IpInfo parses
 * a dotted address and looks it up. Regions folds a copy of the peers into counts keyed by
 * province and carrier. GameCheck walks the game list and asks the table for each game's channel.
 * Failures come back as CStatusPages::Message text, and every name reaches the page through
 * HtmlEscape.
 */
#include "tracker/page_location.h"

#include <arpa/inet.h>

#include <map>
#include <utility>

#include "tracker/game_list.h"
#include "tracker/landmark.h"
#include "tracker/page_html.h"
#include "tracker/page_status.h"
#include "tracker/peer_manager.h"

namespace {

// An empty name shows as "unknown" with the index after it, so province 0 with no name reads
// "unknown (0)".
std::string Named(const std::string& name, int index) {
  return (name.empty() ? std::string("unknown") : HtmlEscape(name)) + " (" + std::to_string(index) + ")";
}

}  // namespace

std::string CLocationPages::IpInfo(const CLandmark& landmark, const std::string& ipText) {
  in_addr a{};
  if (ipText.size() > 15 || inet_pton(AF_INET, ipText.c_str(), &a) != 1) {
    return CStatusPages::Message("Not an IPv4 address: " + ipText);
  }
  // inet_pton gives network order, while IpText and Lookup take host order.
  const uint32_t ip = ntohl(a.s_addr);
  LandmarkInfo info;
  if (!landmark.Loaded()) return CStatusPages::Message("No location data loaded");
  if (!landmark.Lookup(ip, &info)) return CStatusPages::Message("No location known for " + IpText(ip));
  return "<h1>Location of " + IpText(ip) + "</h1>\n<table class=\"summary\">\n<tr><th>ISP</th><td>" +
         Named(info.ispName, info.isp) + "</td></tr>\n<tr><th>Province</th><td>" +
         Named(info.provinceName, info.province) + "</td></tr>\n<tr><th>City</th><td>" +
         Named(info.cityName, info.city) + "</td></tr>\n</table>\n";
}

std::string CLocationPages::Regions(const CLandmark& landmark, const std::vector<PeerView>& peers) {
  std::map<std::pair<std::string, std::string>, uint32_t> counts;  // (province, isp) -> peers
  for (const PeerView& v : peers) {
    LandmarkInfo info;
    // A peer without a known location is counted under ("unknown", "unknown").
    if (!landmark.Lookup(v.peer.GetGuid().pubip, &info)) info = LandmarkInfo{};
    ++counts[{info.provinceName.empty() ? "unknown" : info.provinceName,
              info.ispName.empty() ? "unknown" : info.ispName}];
  }
  std::string b = "<h1>Peers by region</h1>\n<table class=\"list\"><tr><th>Province</th><th>ISP</th><th>Peers</th></tr>\n";
  // The map keeps its keys sorted, so rows come out by province, then by carrier.
  for (const auto& [key, n] : counts) {
    b += "<tr><td>" + HtmlEscape(key.first) + "</td><td>" + HtmlEscape(key.second) + "</td><td>" + std::to_string(n) +
         "</td></tr>\n";
  }
  return b + "</table>\n";
}

std::string CLocationPages::GameCheck(const CGameList* list, CPeerManager& table) {
  if (!list) return CStatusPages::Message("No game list loaded (GameInfo.xml)");
  std::string b = "<h1>Game check</h1>\n<table class=\"list\"><tr><th>Game</th><th>Name</th><th>Source</th>"
                  "<th>Game hash</th><th>Peers</th><th>Finished</th></tr>\n";
  for (const GameListEntry& g : list->Entries()) {
    b += "<tr><td>" + HtmlEscape(g.id) + "</td><td>" + HtmlEscape(g.name) + "</td><td>" + HtmlEscape(g.source) +
         "</td>";
    ChannelSummary s;
    // There are three cases: no usable hash, a hash with no channel here (shown as zero peers), or
    // a live channel linked to its page.
    if (!g.hasHash) {
      b += "<td class=\"bad\">no valid hash</td><td></td><td></td></tr>\n";
    } else if (!table.ChannelInfo(g.hash, &s)) {
      b += "<td>" + HashText(g.hash.data()) + "</td><td class=\"bad\">0</td><td>0</td></tr>\n";
    } else {
      const std::string hash = HashText(g.hash.data());
      b += "<td><a href=\"/?channel_info=" + hash + "\">" + hash + "</a></td><td>" + std::to_string(s.peers) +
           "</td><td>" + std::to_string(s.finished) + "</td></tr>\n";
    }
  }
  return b + "</table>\n";
}
