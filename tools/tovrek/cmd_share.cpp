// `tovrek share DIR... --port P`: runs a node that shares each game directory (made with
// `tovrek seed`) and serves their seeds until SIGINT or SIGTERM, then shuts it down with
// P2PClose.
//
// The task URL of each game is read from its stored seed (the offline content library);
// everything the node does goes through the public C API. Lines for scripts: "udp port
// N", "tcp port N", "http port N", one "sharing URL DIR" per game, then "share ready". The
// ports are read from the sockets the node opened, as `tovrek node` does: one UDP socket
// and two TCP listeners, the TCP one below the HTTP one.
//
// A repair request the engine took (callback 276: a node this one sent blocks to found one
// bad) makes the command check that game fully and fetch its bad blocks from the swarm in
// place (share_repair.h), then share it again; it prints what it found and the outcome.
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/shell_socket.h"
#include "command.h"
#include "config_file.h"
#include "node_host.h"
#include "share_repair.h"
#include "content/seed_format.h"
#include "content/state_files.h"
#include "content/task_url.h"
#include "tovrek/tovrek.h"

namespace {

using namespace tovrek::cli;

struct ShareOptions {
  std::vector<std::string> dirs;
  uint16_t port = 6000;
  std::string home;
  std::string lock_ip;
  SyncAccess sync_access;
  std::vector<std::string> trackers;
  int client_type = -1;
  bool trace = false;
};

int32_t PrintCallback(uint32_t code, void* data, int32_t len, int32_t key) {
  std::printf("callback %u len %d key %d\n", code, len, key);
  std::fflush(stdout);
  if (code == CMD_GAME_NEED_FIX && data && len >= 4) {
    uint32_t be = 0;
    std::memcpy(&be, data, 4);
    RepairQueue().Post(ntohl(be));
  }
  return 0;
}

int RunShare(const ShareOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every game is checked before the node starts: a bad directory stops nothing half-way.
  std::vector<std::string> urls;
  for (const std::string& dir : opt.dirs) {
    std::string error;
    std::string url = GameUrl(dir, &error);
    if (url.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    urls.push_back(std::move(url));
  }
  std::vector<ServerAddr> trackers;
  if (!ParseServers(opt.trackers, "--tracker", &trackers)) return 2;
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip) || !ApplySyncAccess(opt.sync_access) ||
      !CheckNodePorts(opt.lock_ip, opt.port)) {
    return 2;
  }

  // Engine threads inherit this mask, so the two signals reach only the sigwait below.
  sigset_t stop_signals = BlockStopSignals();
  // `tovrek attach` reaches this node too.
  tovrek::api::CShellSocketServer shellServer;
  ServeShellSocket(&shellServer);

  if (opt.trace) P2POpenDbg();
  const std::set<int> inherited = OpenDescriptors();
  if (!P2PInit("tovrek share", opt.port, 0, 0, 0, &PrintCallback, 0)) {
    std::fprintf(stderr, "the node did not start%s\n", opt.trace ? " (see the lines above)" : "; --trace shows why");
    return 1;
  }
  int status = 0;
  for (const ServerAddr& s : trackers) {
    if (P2PSetTracker(s.host.c_str(), s.port) != 0) {
      std::fprintf(stderr, "tracker %s:%u did not resolve\n", s.host.c_str(), s.port);
      status = 1;
    }
  }
  if (opt.client_type >= 0) P2PSetClientType(static_cast<uint16_t>(opt.client_type));
  for (size_t i = 0; i < urls.size() && status == 0; ++i) {
    const int32_t rc = P2PAddShareFile(urls[i].c_str(), opt.dirs[i].c_str());
    if (rc != 0) {
      std::fprintf(stderr, "%s: not shared (%s)\n", opt.dirs[i].c_str(),
                   rc == -2 ? "this node is downloading it" : "see --trace for the reason");
      status = 1;
      break;
    }
    std::printf("sharing %s %s\n", urls[i].c_str(), opt.dirs[i].c_str());
  }

  if (status == 0) {
    const BoundPorts ports = FindBoundPorts(inherited);
    std::printf("udp port %u\ntcp port %u\nhttp port %u\n", ports.udp, ports.tcp, ports.http);
    std::printf("share ready\n");
    std::fflush(stdout);
    CShareRepairer repairer;
    for (size_t i = 0; i < urls.size(); ++i) repairer.AddGame(urls[i], opt.dirs[i]);
    const int sig = repairer.RunUntilSignal(stop_signals);
    std::printf("stopping on signal %d\n", sig);
  }
  std::fflush(stdout);
  const int closed = P2PClose();
  std::printf("share stopped%s\n", closed == 0 ? "" : " (shutdown overran 5000 ms)");
  std::fflush(stdout);
  return closed == 0 ? status : 1;
}

void SetupShare(CLI::App& root) {
  auto opt = std::make_shared<ShareOptions>();
  auto* cmd = root.add_subcommand("share", "Share game directories and serve their seeds until SIGINT or SIGTERM");
  tovrek::cli::AddConfigFileOption(cmd);
  cmd->add_option("dirs", opt->dirs, "Game directories (each with the seed `tovrek seed` wrote)")->required();
  cmd->add_option("--port", opt->port, "UDP port P; TCP listens on P + 10, HTTP on P + 20")->required();
  AddNodeHostOptions(cmd, &opt->home, &opt->lock_ip, &opt->trace);
  AddSyncAccessOptions(cmd, &opt->sync_access);
  cmd->add_option("--tracker", opt->trackers, "Tracker HOST:PORT to announce the games to (repeatable)");
  cmd->add_option("--client-type", opt->client_type, "Client type (2 takes up to 100 upload partners)")
      ->check(CLI::Range(0, 65535));
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunShare(*opt); });
}

}  // namespace

TOVREK_COMMAND("share", SetupShare);
