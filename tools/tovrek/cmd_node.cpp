// `tovrek node --port P ...`: runs one client node through the public C API until SIGINT
// or SIGTERM, then shuts it down with P2PClose.
//
// By default the command prints only its own lines (the ports, "node ready", "node
// stopped", host callbacks). --trace opens the engine's debug console (P2POpenDbg), which
// adds the engine's own trace lines; --lock-ip only picks the address and opens nothing.
//
// The node also serves its shell to its owner on the Unix-domain socket
// "tovrek-shell.sock" in its program directory (`tovrek attach`); --shell runs the shell
// on the command's standard input as well (P2PBeginShell), and the node stops when that
// input ends or "exit yes" is given, as well as on a signal.
//
// A repair request the engine took for a deployed game (callback 276) is acted on as
// `tovrek share` does (share_repair.h): the game in DIR/<game id> is checked and its bad
// blocks fetched from the swarm.
//
// Once the node is up the command prints the ports it actually bound, one per line, in a
// form scripts can wait for: "udp port N", "tcp port N", "http port N", then "node ready".
// The C API has no call that returns them, so the command reads them from the sockets the
// node opened (descriptors that were not open before P2PInit, so nothing inherited counts):
// one UDP socket and two TCP listeners, the TCP one bound before the HTTP one, and a
// listener that has to move on to a free port only ever moves upwards, so the lower
// listening TCP port is the TCP one.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <pthread.h>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/shell_socket.h"
#include "command.h"
#include "config_file.h"
#include "node_host.h"
#include "share_repair.h"
#include "tovrek/tovrek.h"

namespace {

using namespace tovrek::cli;

constexpr int kDeployTargetType = 5;

struct NodeOptions {
  uint16_t port = 6000;
  std::string home;
  std::string lock_ip;
  SyncAccess sync_access;
  std::string deploy_dir;
  std::vector<std::string> trackers;
  std::vector<std::string> name_servers;
  int client_type = -1;
  std::string limit;
  bool trace = false;
  bool shell = false;
  bool full = false;
};

// Where deploy orders store their games (--deploy-dir, absolute); empty refuses deploys.
// Set before P2PInit, read by the callback only.
std::string g_deployDir;

int32_t PrintCallback(uint32_t code, void* data, int32_t len, int32_t key) {
  std::printf("callback %u len %d key %d\n", code, len, key);
  std::fflush(stdout);
  if (code == CMD_GET_GAME_SAVE_DIR) {
    // The engine hands a buffer of 256 bytes holding the game id; the folder replaces it.
    // Each game gets a folder of its own below --deploy-dir: a download removes whatever
    // its folder holds that the game does not name, so two games never share one.
    constexpr size_t kBuffer = 256;
    if (g_deployDir.empty() || !data || len < 4) return -1;
    uint32_t gameId = 0;
    std::memcpy(&gameId, data, 4);
    const std::string dir = g_deployDir + "/" + std::to_string(gameId);
    if (dir.size() >= kBuffer) return -1;
    std::memcpy(data, dir.c_str(), dir.size() + 1);
    std::printf("deploy of game %u goes to %s\n", gameId, dir.c_str());
    std::fflush(stdout);
  }
  if (code == CMD_GAME_NEED_FIX && data && len >= 4) {
    uint32_t be = 0;
    std::memcpy(&be, data, 4);
    RepairQueue().Post(ntohl(be));
  }
  return 0;
}

// The games this node shares are the deploys it received: DIR/<game id> below --deploy-dir.
bool FindDeployedGame(uint32_t gameId, CShareRepairer::Game* out) {
  if (g_deployDir.empty()) return false;
  const std::string dir = g_deployDir + "/" + std::to_string(gameId);
  std::string error;
  const std::string url = GameUrl(dir, &error);
  if (url.empty()) return false;
  *out = CShareRepairer::Game{url, dir, gameId};
  return true;
}


int RunNode(const NodeOptions& opt) {
  // Every line, ours and the engine's console lines, reaches a pipe as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip) || !ApplySyncAccess(opt.sync_access)) return 2;
  if (!opt.deploy_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(opt.deploy_dir, ec)) {
      std::fprintf(stderr, "--deploy-dir %s: not an existing folder\n", opt.deploy_dir.c_str());
      return 2;
    }
    g_deployDir = std::filesystem::absolute(opt.deploy_dir, ec).lexically_normal().string();
    while (g_deployDir.size() > 1 && g_deployDir.back() == '/') g_deployDir.pop_back();
  }
  uint32_t limit_down = 0, limit_up = 0;
  if (!opt.limit.empty() && std::sscanf(opt.limit.c_str(), "%u,%u", &limit_down, &limit_up) != 2) {
    std::fprintf(stderr, "--limit wants KB_DOWN,KB_UP, got \"%s\"\n", opt.limit.c_str());
    return 2;
  }
  std::vector<ServerAddr> trackers, name_servers;
  if (!ParseServers(opt.trackers, "--tracker", &trackers) ||
      !ParseServers(opt.name_servers, "--name-server", &name_servers)) {
    return 2;
  }
  // Last of the checks: the ports are tried only for a command that can otherwise run.
  if (!CheckNodePorts(opt.lock_ip, opt.port)) return 2;

  // Engine threads inherit this mask, so the two signals reach only the sigwait below.
  sigset_t stop_signals = BlockStopSignals();

  // The shell socket is made before any engine thread runs (it narrows the umask around
  // its bind). A node whose shell cannot listen still runs; the operator is told why.
  tovrek::api::CShellSocketServer shellServer;
  ServeShellSocket(&shellServer);
  if (opt.full) setenv("TOVREK_FULL_CHECK", "1", 1);
  if (opt.trace) P2POpenDbg();
  const std::set<int> inherited = OpenDescriptors();
  if (!P2PInit("tovrek node", opt.port, 0, 0, 0, &PrintCallback, 0)) {
    std::fprintf(stderr, "the node did not start%s\n", opt.trace ? " (see the lines above)" : "; --trace shows why");
    return 1;
  }
  int status = 0;
  for (const ServerAddr& s : trackers) {
    if (P2PSetTracker(s.host.c_str(), s.port) != 0) status = 1;
  }
  for (const ServerAddr& s : name_servers) {
    if (P2PSetNameServer(s.host.c_str(), s.port) != 0) {
      std::printf("name server %s:%u not set (no download manager in this build)\n", s.host.c_str(), s.port);
    }
  }
  // A deploy target seeds what it received to the café's other machines: the engine hands
  // a finished deploy to sharing on a server-class node (client type 5).
  const int clientType = opt.client_type >= 0 ? opt.client_type : (g_deployDir.empty() ? -1 : kDeployTargetType);
  if (clientType >= 0) P2PSetClientType(static_cast<uint16_t>(clientType));
  if (!opt.limit.empty()) P2PSetSpeedLimit(limit_down << 10, limit_up << 10);

  if (status == 0) {
    BoundPorts ports = FindBoundPorts(inherited);
    std::printf("udp port %u\ntcp port %u\nhttp port %u\nnode ready\n", ports.udp, ports.tcp, ports.http);
    std::fflush(stdout);
    if (opt.shell) {
      // The shell reads standard input on a thread of its own; this thread keeps waiting
      // for the signals and for the shell's end, whichever comes first.
      auto shellDone = std::make_shared<std::atomic<bool>>(false);
      std::thread shell([shellDone] {
        P2PBeginShell();
        shellDone->store(true);
      });
      CShareRepairer repairer(&FindDeployedGame);
      const int sig = repairer.RunUntil(stop_signals, [shellDone] { return shellDone->load(); });
      if (sig > 0) std::printf("stopping on signal %d\n", sig);
      else std::printf("shell ended\n");
      // A shell still blocked in a read of the terminal ends with the process.
      if (shellDone->load()) shell.join();
      else shell.detach();
    } else {
      CShareRepairer repairer(&FindDeployedGame);
      const int sig = repairer.RunUntilSignal(stop_signals);
      std::printf("stopping on signal %d\n", sig);
    }
  } else {
    std::fprintf(stderr, "a tracker name did not resolve; stopping\n");
  }
  std::fflush(stdout);
  int closed = P2PClose();
  std::printf("node stopped%s\n", closed == 0 ? "" : " (shutdown overran 5000 ms)");
  std::fflush(stdout);
  return closed == 0 ? status : 1;
}

void SetupNode(CLI::App& root) {
  auto opt = std::make_shared<NodeOptions>();
  auto* cmd = root.add_subcommand("node", "Run a client node until SIGINT or SIGTERM");
  tovrek::cli::AddConfigFileOption(cmd);
  cmd->add_option("--port", opt->port, "UDP port P; TCP listens on P + 10, HTTP on P + 20")->required();
  AddNodeHostOptions(cmd, &opt->home, &opt->lock_ip, &opt->trace);
  AddSyncAccessOptions(cmd, &opt->sync_access);
  cmd->add_option("--deploy-dir", opt->deploy_dir,
                  "Folder below which each deployed game gets its own folder DIR/<game id>; the node then "
                  "shares finished deploys (client type 5 unless --client-type says otherwise). None: deploys "
                  "are refused");
  cmd->add_option("--tracker", opt->trackers, "Tracker HOST:PORT (repeatable)");
  cmd->add_option("--name-server", opt->name_servers, "Name server HOST:PORT (repeatable)");
  cmd->add_option("--client-type", opt->client_type, "Client type (4 and 5 are server-class links)")
      ->check(CLI::Range(0, 65535));
  cmd->add_option("--limit", opt->limit, "Speed limits KB_DOWN,KB_UP in KiB/s (0 = unlimited)");
  cmd->add_flag("--shell", opt->shell, "Run the command shell on standard input; stop when it ends");
  cmd->add_flag("--full", opt->full,
                "Every copy pushed here reads and compares every file of its folder, even those whose size and "
                "time (or the record of the last copy) say they are current");
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunNode(*opt); });
}

}  // namespace

TOVREK_COMMAND("node", SetupNode);
