// `tovrek tracker --port P ...`: a node whose main job is the embedded tracker. Every node
// carries one (UDP P for the tracker protocol, HTTP P + 20 for announces, scrapes and the
// status pages); this command runs a node for it alone, through the public C API like every
// other command: it checks its options, hands them to the engine through the environment
// (api/embedded_tracker.h names the variables) and calls P2PInit. Runs until SIGINT or
// SIGTERM, then shuts down with P2PClose.
//
// Files: the options file (--config, INI, section [tracker]), the tracker's own
// configuration (--xml-config, XML; the password may come from the environment variable
// TOVREK_TRACKER_PASSWORD instead of the file), the web assets (templates and stylesheet:
// --web, else "web" in the program directory, else "web" beside the executable, else the
// installed share/tovrek/web), and from the program directory the game list
// "GameInfo.xml" and the location data (isp.dat, city.dat, sheng.dat, ip.dat), all
// optional. The game list is fetched from --content-host when an operator asks for
// "/update_game_info". The pages name games from that list and from seeds: the node's own
// "seed" folder and every --seeds path (a seed file or a folder of them).
//
// Trackers form a hierarchy: --upstream names the tracker this one registers with, and
// --accept-tracker the lower trackers that may register here and report their peers.
//
// Once up it prints "udp port N", "http port N", "announce url http://IP:N/announce" and
// "tracker ready", so scripts can wait for them.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/shell_socket.h"
#include "command.h"
#include "config_file.h"
#include "node_host.h"
#include "tovrek/tovrek.h"
#include "tracker/tracker_config.h"

namespace {

using namespace tovrek::cli;

struct TrackerOptions {
  uint16_t port = 7000;
  std::string home;
  std::string config;
  std::string lock_ip;
  std::string web;
  std::string content_host;
  std::vector<std::string> upstream;
  std::vector<std::string> accept;
  std::vector<std::string> seeds;
  uint32_t stall_seconds = 30;
  bool trace = false;
};

int32_t QuietCallback(uint32_t, void*, int32_t, int32_t) { return 0; }

std::string Absolute(const std::string& path) {
  std::error_code ec;
  return std::filesystem::absolute(path, ec).lexically_normal().string();
}

// Checks every option and hands it to the engine's environment; false, with the reason on
// standard error, for the first that is wrong.
bool ApplyTrackerOptions(const TrackerOptions& opt) {
  std::string upstream, accept;
  std::vector<ServerAddr> servers;
  if (!ParseServers(opt.upstream, "--upstream", &servers)) return false;
  for (const ServerAddr& s : servers) upstream += s.host + ":" + std::to_string(s.port) + ",";
  for (const std::string& ip : opt.accept) {
    in_addr a{};
    if (ip != "*" && inet_pton(AF_INET, ip.c_str(), &a) != 1) {
      std::fprintf(stderr, "--accept-tracker %s: not an IPv4 address (or \"*\" for any)\n", ip.c_str());
      return false;
    }
    accept += ip + ",";
  }
  if (!opt.config.empty()) {
    const char* envPassword = std::getenv("TOVREK_TRACKER_PASSWORD");
    const std::string password = envPassword ? envPassword : "";
    TrackerConfig config;
    if (LoadTrackerConfig(opt.config, envPassword ? &password : nullptr, &config) != 0) {
      std::fprintf(stderr, "the tracker configuration %s could not be read (UserName, Password and a RegServer "
                           "are required)\n", opt.config.c_str());
      return false;
    }
  }
  std::string contentHost;
  uint16_t contentPort = 0;
  if (!opt.content_host.empty() && opt.content_host.find(':') != std::string::npos &&
      !SplitHostPort(opt.content_host, &contentHost, &contentPort)) {
    std::fprintf(stderr, "--content-host wants HOST[:PORT], got \"%s\"\n", opt.content_host.c_str());
    return false;
  }
  std::error_code ec;
  std::string seeds;
  for (const std::string& p : opt.seeds) {
    if (!std::filesystem::is_directory(p, ec) && !std::filesystem::is_regular_file(p, ec)) {
      std::fprintf(stderr, "--seeds %s: no such seed file or folder\n", p.c_str());
      return false;
    }
    seeds += Absolute(p) + "\n";
  }
  if (!opt.web.empty() && !std::filesystem::is_directory(opt.web, ec)) {
    std::fprintf(stderr, "--web %s: not a folder (it holds the page templates and stylesheet)\n", opt.web.c_str());
    return false;
  }
  // What an option does not name is left to the settings file of --home.
  setenv("TOVREK_TRACKER", "1", 1);
  if (!opt.config.empty()) setenv("TOVREK_TRACKER_CONFIG", Absolute(opt.config).c_str(), 1);
  if (!opt.web.empty()) setenv("TOVREK_TRACKER_WEB", Absolute(opt.web).c_str(), 1);
  if (!opt.content_host.empty()) setenv("TOVREK_CONTENT_HOST", opt.content_host.c_str(), 1);
  if (!upstream.empty()) setenv("TOVREK_TRACKER_UPSTREAM", upstream.c_str(), 1);
  if (!accept.empty()) setenv("TOVREK_ACCEPT_TRACKERS", accept.c_str(), 1);
  if (!seeds.empty()) setenv("TOVREK_TRACKER_SEEDS", seeds.c_str(), 1);
  setenv("TOVREK_TRACKER_STALL_SECONDS", std::to_string(opt.stall_seconds).c_str(), 1);
  return true;
}

int RunTracker(const TrackerOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip) || !ApplyTrackerOptions(opt) ||
      !CheckNodePorts(opt.lock_ip, opt.port)) {
    return 2;
  }
  sigset_t stop_signals = BlockStopSignals();
  // `tovrek attach` reaches this node too.
  tovrek::api::CShellSocketServer shellServer;
  ServeShellSocket(&shellServer);

  if (opt.trace) P2POpenDbg();
  const std::set<int> inherited = OpenDescriptors();
  if (!P2PInit("tovrek tracker", opt.port, 0, 0, 0, &QuietCallback, 0)) {
    std::fprintf(stderr, "the tracker did not start%s\n", opt.trace ? " (see the lines above)" : "; --trace shows why");
    return 1;
  }
  const BoundPorts ports = FindBoundPorts(inherited);
  const std::string host = opt.lock_ip.empty() ? "127.0.0.1" : opt.lock_ip;
  std::printf("udp port %u\nhttp port %u\nannounce url http://%s:%u/announce\ntracker ready\n", ports.udp,
              ports.http, host.c_str(), ports.http);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::printf("stopping on signal %d\n", sig);
  std::fflush(stdout);
  const int closed = P2PClose();
  std::printf("tracker stopped%s\n", closed == 0 ? "" : " (shutdown overran 5000 ms)");
  std::fflush(stdout);
  return closed == 0 ? 0 : 1;
}

void SetupTracker(CLI::App& root) {
  auto opt = std::make_shared<TrackerOptions>();
  auto* cmd = root.add_subcommand("tracker", "Run a node whose main job is the embedded tracker");
  tovrek::cli::AddConfigFileOption(cmd);
  cmd->add_option("--port", opt->port, "UDP port P (tracker protocol); HTTP (announce, pages) on P + 20")
      ->required()
      ->check(CLI::Range(1, 65535 - 20));
  cmd->add_option("--home", opt->home, "Program directory for settings, logs, GameInfo.xml (sets TOVREK_HOME)");
  cmd->add_option("--xml-config", opt->config,
                  "The tracker's XML configuration (credentials, keep-alive, DoubleIp); an XML file given to "
                  "--config is taken as this");
  cmd->add_option("--lock-ip", opt->lock_ip, "Bind every listener on this IPv4 address (sets TOVREK_LOCK_IP)");
  cmd->add_option("--web", opt->web, "Folder of the page templates and stylesheet");
  cmd->add_option("--content-host", opt->content_host,
                  "HOST[:PORT] (port 8001 by default) that /update_game_info fetches the game list from");
  cmd->add_option("--upstream", opt->upstream,
                  "HOST:PORT of a higher tracker to register with and report this one's peers to (repeatable)");
  cmd->add_option("--accept-tracker", opt->accept,
                  "IPv4 address of a lower tracker that may register here and report its peers (repeatable; "
                  "\"*\": any)");
  cmd->add_option("--seeds", opt->seeds,
                  "Seed file or folder of seeds whose games the pages name (repeatable; the home's seed "
                  "folder is always read)");
  cmd->add_option("--stall-seconds", opt->stall_seconds,
                  "Seconds a downloading machine's bytes may stand still before the pages call it stalled")
      ->check(CLI::Range(1, 86400));
  cmd->add_flag("--trace", opt->trace, "Show the engine's trace lines (opens its debug console)");
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunTracker(*opt); });
}

}  // namespace

TOVREK_COMMAND("tracker", SetupTracker);
