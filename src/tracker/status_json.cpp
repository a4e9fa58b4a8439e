/*
 * Turns a built StatusReport into one JSON document: top-level flags, a totals object with an
 * online-by-kind map, one object per game, and one object per machine with its per-game states
 * nested inside. The order follows the report's vectors, as StatusReport::Build sorted them. Names
 * and words come from the same helpers the pages use.
 */
#include "tracker/status_json.h"

#include <nlohmann/json.hpp>

#include "tracker/page_html.h"

std::string StatusJson(const StatusReport& r) {
  using nlohmann::json;
  const StatusTotals& t = r.totals;
  json doc;
  doc["uptime_s"] = r.uptimeSec;
  // Whole seconds, truncated: 90500 ms gives 90.
  doc["stall_after_s"] = r.stallMs / 1000;
  doc["truncated"] = r.truncated;
  doc["totals"] = {{"games", t.games},           {"machines_online", t.machinesOnline},
                   {"machines_gone", t.machinesGone}, {"complete", t.complete},
                   {"complete_gone", t.completeGone}, {"downloading", t.downloading},
                   {"stalled", t.stalled},       {"other", t.other},
                   {"errors", t.errors},         {"down_speed", t.downSpeed},
                   {"up_speed", t.upSpeed},      {"downloaded", t.downloaded},
                   {"uploaded", t.uploaded},     {"refused", t.refused}};
  json byKind = json::object();
  for (uint16_t k = 0; k < t.onlineByKind.size(); ++k) {
    // Slots 0 to 3 are keyed by KindWord. Slot 4, where Build puts every kind above 4, is keyed
    // "other".
    byKind[k < 4 ? KindWord(k) : std::string("other")] = t.onlineByKind[k];
  }
  doc["totals"]["online_by_kind"] = std::move(byKind);
  json games = json::array();
  for (const GameStatus& g : r.games) {
    games.push_back({{"hash", g.hashText},
                     {"id", g.id},
                     {"name", g.name},
                     {"version", g.version},
                     {"length", g.length},
                     {"online", g.online},
                     {"complete", g.complete},
                     {"complete_gone", g.completeGone},
                     {"downloading", g.downloading},
                     {"stalled", g.stalled},
                     {"other", g.other},
                     {"errors", g.errors},
                     {"left_early", g.goneIncomplete},
                     {"down_speed", g.downSpeed},
                     {"up_speed", g.upSpeed},
                     {"downloaded", g.downloaded},
                     {"served_by_servers", g.servedByServers},
                     {"served_by_peers", g.servedByPeers}});
  }
  doc["games"] = std::move(games);
  json machines = json::array();
  for (const MachineStatus& m : r.machines) {
    json list = json::array();
    for (const MachineGame& g : m.games) {
      // Hashes are rendered here from raw bytes, while game objects use the text already stored in
      // GameStatus.
      list.push_back({{"hash", HashText(g.game.data())},
                      {"state", MachineStateWord(g)},
                      {"state_code", g.figures.state},
                      {"progress_permille", g.progressPermille},
                      {"downloaded", g.figures.downloaded},
                      {"left", g.figures.left},
                      {"uploaded", g.figures.uploaded},
                      {"down_speed", g.figures.downSpeed},
                      {"up_speed", g.figures.upSpeed},
                      {"gone", g.gone},
                      {"silent", g.silent},
                      {"gone_ms_ago", g.goneAgoMs}});
    }
    machines.push_back({{"address", IpText(m.guid.pubip)},
                        {"private_address", IpText(m.guid.priip)},
                        {"id", m.guid.ToText()},
                        {"kind", m.kind},
                        {"kind_name", KindWord(m.kind)},
                        {"udp_port", m.udpPort},
                        {"tcp_port", m.tcpPort},
                        {"online", m.online},
                        {"last_seen_ms_ago", m.lastSeenAgoMs},
                        {"games", std::move(list)}});
  }
  doc["machines"] = std::move(machines);
  // Indents by one space and keeps non-ASCII text as UTF-8. The replace handler substitutes U+FFFD
  // for invalid bytes instead of throwing, so one bad name cannot abort the whole document.
  return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}
