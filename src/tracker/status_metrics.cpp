/*
 * Writes the StatusReport in the Prometheus text format. Family emits the HELP and TYPE lines for
 * one metric name. Sample then emits one line per label set, passing label values through
 * MetricLabelEscape. Each family's header is written once, directly before all of its samples, and
 * the families follow a fixed order.
 */
#include "tracker/status_metrics.h"

#include <initializer_list>
#include <utility>

namespace {

using Labels = std::initializer_list<std::pair<const char*, std::string>>;

// The name and help are written as given; only constant strings reach them.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string* out, const char* name, Labels labels, uint64_t value) {
  *out += name;
  // An empty label list writes the bare name, as in "tovrek_games 12".
  if (labels.size() > 0) {
    *out += '{';
    bool first = true;
    for (const auto& [key, v] : labels) {
      // Commas go between labels only, giving lines such as name{game="ab",state="complete"} 3.
      if (!first) *out += ',';
      first = false;
      *out += std::string(key) + "=\"" + MetricLabelEscape(v) + "\"";
    }
    *out += '}';
  }
  *out += " " + std::to_string(value) + "\n";
}

}  // namespace

// Only backslash, double quote and line feed are escaped; every other byte passes through
// unchanged, so a name like say "hi" becomes say \"hi\".
std::string MetricLabelEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string StatusMetrics(const StatusReport& r) {
  const StatusTotals& t = r.totals;
  std::string m;
  Family(&m, "tovrek_tracker_uptime_seconds", "gauge", "Seconds since the tracker started.");
  Sample(&m, "tovrek_tracker_uptime_seconds", {}, r.uptimeSec);
  Family(&m, "tovrek_games", "gauge", "Games the tracker knows, with machines online or gone.");
  Sample(&m, "tovrek_games", {}, t.games);
  Family(&m, "tovrek_machines", "gauge", "Machines the tracker knows, online or gone.");
  Sample(&m, "tovrek_machines", {{"presence", "online"}}, t.machinesOnline);
  Sample(&m, "tovrek_machines", {{"presence", "gone"}}, t.machinesGone);
  Family(&m, "tovrek_machines_online_by_kind", "gauge", "Online machines by peer kind.");
  // One word per slot of onlineByKind; the last word covers every kind above 4, which Build folds
  // into that slot.
  static const char* const kKinds[] = {"Server", "TovRek", "NetBar", "Storage", "other"};
  for (size_t k = 0; k < t.onlineByKind.size(); ++k) {
    Sample(&m, "tovrek_machines_online_by_kind", {{"kind", kKinds[k]}}, t.onlineByKind[k]);
  }
  Family(&m, "tovrek_refused_contacts_total", "counter", "Contacts dropped because a table bound refused them.");
  Sample(&m, "tovrek_refused_contacts_total", {}, t.refused);

  // Each game yields seven samples under this one header, including zero counts, so every state
  // series exists for every game.
  Family(&m, "tovrek_game_machines", "gauge", "Machines per game and state.");
  for (const GameStatus& g : r.games) {
    const std::pair<const char*, uint32_t> states[] = {
        {"complete", g.complete}, {"complete_gone", g.completeGone}, {"downloading", g.downloading},
        {"stalled", g.stalled},   {"other", g.other},               {"error", g.errors},
        {"left_early", g.goneIncomplete}};
    for (const auto& [state, n] : states) {
      Sample(&m, "tovrek_game_machines",
             {{"game", g.hashText}, {"name", g.name}, {"version", g.version}, {"state", state}}, n);
    }
  }
  Family(&m, "tovrek_game_speed_bytes_per_second", "gauge", "Summed speed of the online machines of a game.");
  for (const GameStatus& g : r.games) {
    Sample(&m, "tovrek_game_speed_bytes_per_second", {{"game", g.hashText}, {"direction", "down"}}, g.downSpeed);
    Sample(&m, "tovrek_game_speed_bytes_per_second", {{"game", g.hashText}, {"direction", "up"}}, g.upSpeed);
  }
  Family(&m, "tovrek_game_downloaded_bytes", "gauge", "Bytes the machines of a game report having fetched.");
  for (const GameStatus& g : r.games) Sample(&m, "tovrek_game_downloaded_bytes", {{"game", g.hashText}}, g.downloaded);
  Family(&m, "tovrek_game_served_bytes", "gauge", "Bytes of a game the machines report having served, by kind.");
  for (const GameStatus& g : r.games) {
    Sample(&m, "tovrek_game_served_bytes", {{"game", g.hashText}, {"by", "servers"}}, g.servedByServers);
    Sample(&m, "tovrek_game_served_bytes", {{"game", g.hashText}, {"by", "peers"}}, g.servedByPeers);
  }
  Family(&m, "tovrek_down_speed_bytes_per_second", "gauge", "Summed download speed of every online machine.");
  Sample(&m, "tovrek_down_speed_bytes_per_second", {}, t.downSpeed);
  Family(&m, "tovrek_up_speed_bytes_per_second", "gauge", "Summed upload speed of every online machine.");
  Sample(&m, "tovrek_up_speed_bytes_per_second", {}, t.upSpeed);
  return m;
}
