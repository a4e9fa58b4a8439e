// `tovrek status URL`: the café at a glance in a terminal. It reads the tracker's
// /status.json (the facts of its summary page) and prints the games (complete,
// downloading, stalled, gone; speed and bytes) and every machine's state in each game;
// --json prints the document itself for scripts. The URL is checked before anything is
// sent. Credentials: --user, with the password in TOVREK_TRACKER_PASSWORD (never on the
// command line, where the process list would show it).
//
// Exit status: 0 shown, 1 the tracker could not be read, 2 a wrong option.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "command.h"
#include "status_fetch.h"

namespace tovrek::cli {
namespace {

struct StatusOptions {
  std::string url;
  std::string user;
  bool json = false;
  int timeout_s = 10;
};

std::string MiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string Speed(uint64_t bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  return text;
}

std::string Ago(uint64_t ms) {
  const uint64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s ago";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  return std::to_string(s / 3600) + " h ago";
}

// A name fit for one table cell: control characters shown as '?', cut to `width`.
std::string Cell(const std::string& text, size_t width) {
  std::string out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  if (out.size() > width) out = out.substr(0, width - 1) + "~";
  return out;
}

template <class T>
T Get(const nlohmann::json& j, const char* key, T fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

void PrintTable(const nlohmann::json& doc) {
  const nlohmann::json totals = doc.value("totals", nlohmann::json::object());
  std::printf("%u games, %u machines online, %u gone; %u complete (%u of them gone), %u downloading, %u stalled, "
              "%u in error; %s down\n",
              Get<unsigned>(totals, "games", 0), Get<unsigned>(totals, "machines_online", 0),
              Get<unsigned>(totals, "machines_gone", 0),
              Get<unsigned>(totals, "complete", 0) + Get<unsigned>(totals, "complete_gone", 0),
              Get<unsigned>(totals, "complete_gone", 0), Get<unsigned>(totals, "downloading", 0),
              Get<unsigned>(totals, "stalled", 0), Get<unsigned>(totals, "errors", 0),
              Speed(Get<uint64_t>(totals, "down_speed", 0)).c_str());
  std::printf("\n%-24s %8s %-10s %9s %11s %7s %5s %10s %12s %12s\n", "GAME", "ID", "VERSION", "COMPLETE",
              "DOWNLOADING", "STALLED", "OTHER", "LEFT EARLY", "SPEED", "FETCHED");
  std::map<std::string, std::string> gameNames;
  for (const nlohmann::json& g : doc.value("games", nlohmann::json::array())) {
    const std::string hash = Get<std::string>(g, "hash", "");
    std::string name = Get<std::string>(g, "name", "");
    if (name.empty()) name = "(unnamed) " + hash.substr(0, 8);
    const std::string version = Get<std::string>(g, "version", "");
    gameNames[hash] = Cell(name, 16) + " " + Cell(version, 8);
    const std::string complete = std::to_string(Get<unsigned>(g, "complete", 0)) + "+" +
                                 std::to_string(Get<unsigned>(g, "complete_gone", 0));
    std::printf("%-24s %8u %-10s %9s %11u %7u %5u %10u %12s %12s\n", Cell(name, 24).c_str(),
                Get<unsigned>(g, "id", 0), Cell(version, 10).c_str(), complete.c_str(),
                Get<unsigned>(g, "downloading", 0), Get<unsigned>(g, "stalled", 0), Get<unsigned>(g, "other", 0),
                Get<unsigned>(g, "left_early", 0), Speed(Get<uint64_t>(g, "down_speed", 0)).c_str(),
                MiB(Get<uint64_t>(g, "downloaded", 0)).c_str());
  }
  std::printf("(COMPLETE: online+gone)\n\n%-16s %-12s %-25s %-26s %8s %12s %s\n", "ADDRESS", "KIND", "GAME", "STATE",
              "PROGRESS", "SPEED", "LAST SEEN");
  for (const nlohmann::json& m : doc.value("machines", nlohmann::json::array())) {
    const bool online = Get<bool>(m, "online", false);
    const std::string seen = online ? Ago(Get<uint64_t>(m, "last_seen_ms_ago", 0)) : "gone";
    const std::string address = Get<std::string>(m, "address", "?");
    const std::string kind = Get<std::string>(m, "kind_name", "?");
    const nlohmann::json games = m.value("games", nlohmann::json::array());
    if (games.empty()) {
      std::printf("%-16s %-12s %-25s %-26s %8s %12s %s\n", address.c_str(), Cell(kind, 12).c_str(), "-",
                  "registered", "", "", seen.c_str());
    }
    for (const nlohmann::json& g : games) {
      std::string state = Get<std::string>(g, "state", "?");
      if (Get<bool>(g, "gone", false)) {
        state += (Get<bool>(g, "silent", false) ? ", gone silent " : ", left ") + Ago(Get<uint64_t>(g, "gone_ms_ago", 0));
      }
      const unsigned permille = Get<unsigned>(g, "progress_permille", 0);
      char progress[16];
      std::snprintf(progress, sizeof progress, "%u.%u %%", permille / 10, permille % 10);
      const std::string hash = Get<std::string>(g, "hash", "");
      const auto name = gameNames.find(hash);
      std::printf("%-16s %-12s %-25s %-26s %8s %12s %s\n", address.c_str(), Cell(kind, 12).c_str(),
                  (name == gameNames.end() ? hash.substr(0, 8) : name->second).c_str(), Cell(state, 26).c_str(),
                  progress, Get<bool>(g, "gone", false) ? "" : Speed(Get<uint64_t>(g, "down_speed", 0)).c_str(),
                  seen.c_str());
    }
  }
  if (Get<bool>(doc, "truncated", false)) std::printf("(more machines than the tracker lists)\n");
}

int RunStatus(const StatusOptions& opt) {
  StatusUrl url;
  const std::string problem = ParseStatusUrl(opt.url, &url);
  if (!problem.empty()) {
    std::fprintf(stderr, "status URL %s: %s\n", opt.url.c_str(), problem.c_str());
    return 2;
  }
  const char* envPassword = std::getenv("TOVREK_TRACKER_PASSWORD");
  if (!opt.user.empty() && !envPassword) {
    std::fprintf(stderr, "--user %s: set the password in the environment variable TOVREK_TRACKER_PASSWORD\n",
                 opt.user.c_str());
    return 2;
  }
  std::string body, error;
  if (FetchStatus(url, opt.user, envPassword ? envPassword : "", opt.timeout_s * 1000, &body, &error) != 0) {
    std::fprintf(stderr, "cannot read the status of %s: %s\n", opt.url.c_str(), error.c_str());
    return 1;
  }
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "cannot read the status of %s: the answer is not a status document\n", opt.url.c_str());
    return 1;
  }
  if (opt.json) {
    std::fwrite(body.data(), 1, body.size(), stdout);
  } else {
    PrintTable(doc);
  }
  return 0;
}

void SetupStatus(CLI::App& root) {
  auto opt = std::make_shared<StatusOptions>();
  auto* cmd = root.add_subcommand("status", "Show a tracker's view of the café: games, versions and machines");
  cmd->add_option("url", opt->url, "The tracker's status URL: http://HOST:PORT/ (its HTTP port, P + 20)")
      ->required();
  cmd->add_flag("--json", opt->json, "Print the status document (JSON) instead of the tables");
  cmd->add_option("--user", opt->user, "User name of the tracker's pages (password in TOVREK_TRACKER_PASSWORD)");
  cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for the tracker")->check(CLI::Range(1, 600));
  cmd->callback([opt] { ExitStatus() = RunStatus(*opt); });
}

}  // namespace

TOVREK_COMMAND("status", SetupStatus);

}  // namespace tovrek::cli
