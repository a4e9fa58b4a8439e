/*
 * Turns the node settings and their environment overrides into a start plan for the embedded
 * tracker. PlanEmbeddedTracker checks the on/off switch, loads the XML configuration, adds
 * upstream and accepted trackers, splits the content host, picks a page-asset folder and reads the
 * page options, stopping with a reason at the first wrong value. On success it stores a factory
 * from TrackerHttpFactoryFor that copies these values and, once called with the tracker, builds
 * the HTTP handler and only then reads seeds, assets, templates, location data and the game list.
 */
#include "api/embedded_tracker.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "node/engine_context.h"
#include "node/node_services.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "tracker/game_list.h"
#include "tracker/http_tracker.h"
#include "tracker/page_templates.h"
#include "tracker/tracker_config.h"

namespace tovrek::api {

namespace {

constexpr const char* kDefaultConfigFile = "tracker.xml";

// The environment's value of `name` when it is set and not empty, else `fallback`.
std::string Setting(const char* name, const std::string& fallback) {
  // An empty variable counts as unset, so TOVREK_X="" falls back to the settings value.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

bool IsFolder(const std::string& path) { return !path.empty() && tee_is_dir(path.c_str()) == 1; }

std::string ExeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Gives "" when the link cannot be read or holds no slash.
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

// Items of a comma- or blank-separated list.
std::vector<std::string> ListItems(const std::string& text) {
  std::vector<std::string> items;
  std::string cur;
  // The appended comma flushes the last item: "a, b" yields "a" and "b", and runs of separators
  // add no empty items.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return items;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  char* end = nullptr;
  const unsigned long p = std::strtoul(text.c_str(), &end, 10);
  // "8080" gives 8080; "80x" fails on the trailing 'x', and "", "0" and "70000" fail too.
  if (text.empty() || *end || p == 0 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

bool AddUpstream(const std::string& host, uint16_t port, TrackerSetup* setup, std::string* error) {
  CInetAddr addr(host.c_str(), port);
  // An upstream address that is not valid fails the whole plan rather than being skipped.
  if (!addr.IsValid()) {
    *error = "upstream tracker " + host + " does not resolve";
    return false;
  }
  setup->upstream.push_back(addr);
  return true;
}

}  // namespace

CEngineLife::TrackerHttpFactory TrackerHttpFactoryFor(const TrackerSetup& setup, const std::string& web,
                                                      const std::string& programDir, const std::string& contentHost,
                                                      uint16_t contentPort, const TrackerPages& pages) {
  // Built once; the lambda holds copies of every value, so the factory does not depend on the
  // caller's arguments staying alive.
  const CHttpCredentials credentials(setup.userName, setup.password);
  return [web, programDir, credentials, contentHost, contentPort, pages](CTrackerPeer& tracker) {
    auto http = std::make_unique<CHttpTracker>(tracker.Table(), tee_get_tick_count());
    http->SetCredentials(credentials);
    // Zero keeps the pages' default; the 86400-second cap checked by the planner keeps the
    // millisecond value within 32 bits.
    if (pages.stallSeconds != 0) http->Pages().SetStallMs(pages.stallSeconds * 1000);
    // The pages name games from seeds: read here, on the thread of P2PInit, never on the
    // loop that answers HTTP.
    std::vector<std::string> seeds = pages.seeds;
    if (!programDir.empty()) seeds.push_back(programDir + "/seed");
    for (const std::string& path : seeds) http->Names().AddSeeds(path);
    // The rescan gets the same list, including the program directory's seed folder.
    http->SetSeedRescan(&tracker.Node().Context().disk, std::move(seeds), tee_get_tick_count());
    http->SetContentHost(contentHost, contentPort, programDir);
    if (!web.empty()) {
      http->Assets().Load(web);
      http->Templates().Load(web);
    }
    if (!programDir.empty()) {
      http->Landmark().Load(programDir);
      std::string xml;
      auto list = std::make_unique<CGameList>();
      // The list is installed only when the file reads and parses to 0; otherwise the handler runs
      // without one.
      if (ReadAssetFile(programDir, CGameList::kFileName, CGameList::kMaxBytes, &xml) && list->Parse(xml) == 0) {
        http->SetGameList(std::move(list));
      }
    }
    return std::unique_ptr<ITrackerHttpHandler>(std::move(http));
  };
}

bool PlanEmbeddedTracker(const NodeSettings& settings, EmbeddedTrackerPlan* out, std::string* error) {
  *out = EmbeddedTrackerPlan{};
  // Any value but "0" or "1", such as "yes", stops the start.
  const std::string embedded = Setting("TOVREK_TRACKER", settings.tracker_embedded ? "1" : "0");
  if (embedded != "0" && embedded != "1") {
    *error = "TOVREK_TRACKER wants 0 or 1, got \"" + embedded + "\"";
    return false;
  }
  if (embedded == "0") return true;
  const std::string programDir = tee_get_program_dir();

  // The configuration: a named one must load; the default file is read when it is there.
  std::string config = Setting("TOVREK_TRACKER_CONFIG", settings.tracker_config);
  const bool named = !config.empty();
  if (!named) config = kDefaultConfigFile;
  // A relative name joins the program directory: "tracker.xml" becomes PROGRAMDIR/tracker.xml.
  // config cannot be empty here, so config[0] is in range.
  if (config[0] != '/' && !programDir.empty()) config = programDir + "/" + config;
  TrackerConfig loaded;
  if (named || tee_file_exists(config.c_str()) == 1) {
    const char* envPassword = std::getenv("TOVREK_TRACKER_PASSWORD");
    const std::string password = envPassword ? envPassword : "";
    // The password is handed over only when the variable exists, even if it is empty; nullptr
    // leaves the file's own element in force.
    if (LoadTrackerConfig(config, envPassword ? &password : nullptr, &loaded) != 0) {
      *error = "the tracker configuration " + config +
               " could not be read (UserName, Password and a RegServer are required)";
      return false;
    }
    // RegServers named by host name are resolved once, here.
    for (const NodeXmlConfig::Server& s : loaded.node.servers) {
      in_addr a{};
      // Literal IPv4 servers are skipped here; only host names are resolved and added to the
      // upstream list.
      if (inet_pton(AF_INET, s.host.c_str(), &a) == 1) continue;
      if (!AddUpstream(s.host, s.port, &loaded.setup, error)) return false;
    }
  }
  out->setup = loaded.setup;

  for (const std::string& item : ListItems(Setting("TOVREK_TRACKER_UPSTREAM", settings.tracker_upstream))) {
    // The last colon splits off the port, and ":80" is refused because its host would be empty.
    const size_t colon = item.rfind(':');
    uint16_t port = 0;
    if (colon == std::string::npos || colon == 0 || !ParsePort(item.substr(colon + 1), &port)) {
      *error = "tracker upstream \"" + item + "\" wants HOST:PORT";
      return false;
    }
    if (!AddUpstream(item.substr(0, colon), port, &out->setup, error)) return false;
  }
  for (const std::string& item : ListItems(Setting("TOVREK_ACCEPT_TRACKERS", settings.tracker_accept))) {
    in_addr a{};
    if (item == "*") {
      out->setup.acceptAnyTracker = true;
    } else if (inet_pton(AF_INET, item.c_str(), &a) == 1) {
      // Kept in host byte order.
      out->setup.acceptTrackers.push_back(ntohl(a.s_addr));
    } else {
      *error = "accepted tracker \"" + item + "\" is not an IPv4 address (or \"*\")";
      return false;
    }
  }

  std::string contentHost = Setting("TOVREK_CONTENT_HOST", settings.tracker_content_host);
  uint16_t contentPort = CGameListFetcher::kDefaultPort;
  // Without a colon the default port stays; "games:8080" gives host "games" and port 8080, while a
  // trailing ":" fails on the empty port.
  if (const size_t colon = contentHost.rfind(':'); colon != std::string::npos) {
    if (!ParsePort(contentHost.substr(colon + 1), &contentPort)) {
      *error = "content host \"" + contentHost + "\" wants HOST[:PORT]";
      return false;
    }
    contentHost.resize(colon);
  }

  std::string web = Setting("TOVREK_TRACKER_WEB", settings.tracker_web);
  if (!web.empty() && web[0] != '/' && !programDir.empty()) web = programDir + "/" + web;
  if (web.empty()) {
    // The home's own look, else the one beside the program (a build folder), else the
    // installed one (PREFIX/share/tovrek/web beside PREFIX/bin).
    for (const std::string& candidate :
         {programDir + "/web", ExeDir() + "/web", ExeDir() + "/../share/tovrek/web"}) {
      if (IsFolder(candidate)) {
        web = candidate;
        break;
      }
    }
  }
  // A named or found folder that is not a directory is dropped, giving the built-in look.
  if (!IsFolder(web)) web.clear();

  TrackerPages pages;
  const std::string stall = Setting("TOVREK_TRACKER_STALL_SECONDS", "");
  if (!stall.empty()) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(stall.c_str(), &end, 10);
    // "30" gives 30 seconds; "30s", "0" and "90000" are refused.
    if (end == stall.c_str() || *end != '\0' || v == 0 || v > 86400) {
      *error = "TOVREK_TRACKER_STALL_SECONDS wants 1 to 86400, got \"" + stall + "\"";
      return false;
    }
    pages.stallSeconds = static_cast<uint32_t>(v);
  }
  const std::string seeds = Setting("TOVREK_TRACKER_SEEDS", "");
  // One path per line; empty lines are skipped, so "a\n\nb" gives "a" and "b".
  for (size_t at = 0; at < seeds.size();) {
    size_t end = seeds.find('\n', at);
    if (end == std::string::npos) end = seeds.size();
    if (end > at) pages.seeds.push_back(seeds.substr(at, end - at));
    at = end + 1;
  }

  out->enabled = true;
  // Built from out->setup, so the factory's credentials come from the loaded configuration.
  out->makeHttp = TrackerHttpFactoryFor(out->setup, web, programDir, contentHost, contentPort, pages);
  return true;
}

}  // namespace tovrek::api
