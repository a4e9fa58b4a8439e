// `tovrek tracker --port P ...`: a node whose main job is the embedded tracker. The node
// binds UDP P, TCP P + 10 and HTTP P + 20 as any node does; its own tracker answers the
// tracker protocol on the UDP port and announces, scrapes and status pages on the HTTP
// port. Runs until SIGINT or SIGTERM, then shuts down with P2PClose.
//
// Unlike `tovrek node` this command reaches past the C API once: the library has no export
// that turns a node into a tracker, so the command hands the engine the tracker's setup
// and its HTTP side before P2PInit, as the content tools use the content library.
//
// Files: the options file (--config, INI, section [tracker]), the tracker's own
// configuration (--xml-config, XML; the password may come from the environment
// variable TOVREK_TRACKER_PASSWORD instead of the file), the web assets (templates and
// stylesheet: --web, else "web" in the program directory, else "web" beside the
// executable, else the installed share/tovrek/web), and from the program directory the
// game list "GameInfo.xml" and the location data (isp.dat, city.dat, sheng.dat, ip.dat), all optional. The game list is
// fetched from --content-host when an operator asks for "/update_game_info". The pages
// name games from that list and from seeds: the node's own "seed" folder and every
// --seeds path (a seed file or a folder of them), read at start and again every
// kSeedRescanSeconds so a new version gets its name without a restart.
//
// Once up it prints "udp port N", "http port N", "announce url http://IP:N/announce" and
// "tracker ready", so scripts can wait for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/shell_socket.h"
#include "command.h"
#include "config_file.h"
#include "node_host.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"
#include "tovrek/tovrek.h"
#include "tracker/game_list.h"
#include "tracker/game_names.h"
#include "tracker/http_tracker.h"
#include "tracker/page_templates.h"
#include "tracker/tracker_config.h"

namespace {

struct TrackerOptions {
  uint16_t port = 7000;
  std::string home;
  std::string config;
  std::string lock_ip;
  std::string web;
  std::string content_host;
  std::vector<std::string> seeds;
  uint32_t stall_seconds = StatusReport::kStallMs / 1000;
  bool trace = false;
};

constexpr int kSeedRescanSeconds = 30;

// Reads the seed paths into the pages' game names now and every kSeedRescanSeconds, on
// its own thread (the pages never touch the disk), until Stop.
class SeedRescan {
 public:
  void Start(CGameNames* names, std::vector<std::string> paths) {
    m_pNames = names;
    m_Paths = std::move(paths);
    for (const std::string& p : m_Paths) names->AddSeeds(p);
    m_Thread = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_bStop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "SeedRescan");
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Wake.wait_for(lock, std::chrono::seconds(kSeedRescanSeconds), [this] { return m_bStop; })) {
      lock.unlock();
      for (const std::string& p : m_Paths) m_pNames->AddSeeds(p);
      lock.lock();
    }
  }

  CGameNames* m_pNames = nullptr;
  std::vector<std::string> m_Paths;
  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_bStop = false;
  std::thread m_Thread;
};

int32_t QuietCallback(uint32_t, void*, int32_t, int32_t) { return 0; }

bool IsFolder(const std::string& path) { return !path.empty() && tee_is_dir(path.c_str()) == 1; }

std::string ExeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

// The port a socket of this process listens on or is bound to, by kind; 0 when none.
uint16_t BoundPort(int type, uint16_t atLeast) {
  uint16_t best = 0;
  for (int fd = 3; fd < 4096; ++fd) {
    int t = 0, domain = 0, accepting = 0;
    socklen_t len = sizeof t;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &len) != 0 || t != type) continue;
    len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) continue;
    if (type == SOCK_STREAM) {
      len = sizeof accepting;
      if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    }
    sockaddr_in addr{};
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    const uint16_t port = ntohs(addr.sin_port);
    if (port >= atLeast && (best == 0 || port < best)) best = port;
  }
  return best;
}

int RunTracker(const TrackerOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!tovrek::cli::ApplyNodeEnvironment(opt.home, opt.lock_ip) || !tovrek::cli::CheckNodePorts(opt.lock_ip, opt.port)) {
    return 2;
  }
  tee_reset_program_dir();
  const std::string programDir = tee_get_program_dir();

  TrackerConfig config;
  if (!opt.config.empty()) {
    const char* envPassword = std::getenv("TOVREK_TRACKER_PASSWORD");
    const std::string password = envPassword ? envPassword : "";
    if (LoadTrackerConfig(opt.config, envPassword ? &password : nullptr, &config) != 0) {
      std::fprintf(stderr, "the tracker configuration %s could not be read (UserName, Password and a RegServer "
                           "are required)\n", opt.config.c_str());
      return 2;
    }
    // Upstream trackers named by host name are resolved once, here.
    for (const NodeXmlConfig::Server& s : config.node.servers) {
      in_addr a{};
      if (inet_pton(AF_INET, s.host.c_str(), &a) == 1) continue;
      CInetAddr addr(s.host.c_str(), s.port);
      if (addr.IsValid()) config.setup.upstream.push_back(addr);
      else std::fprintf(stderr, "upstream tracker %s did not resolve\n", s.host.c_str());
    }
  }

  std::string web = opt.web;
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
    if (web.empty()) web = ExeDir() + "/web";
  }
  if (!IsFolder(web)) std::fprintf(stderr, "no web assets folder at %s; pages use the built-in look\n", web.c_str());

  std::string contentHost = opt.content_host;
  uint16_t contentPort = CGameListFetcher::kDefaultPort;
  if (const size_t colon = contentHost.rfind(':'); colon != std::string::npos) {
    const long p = std::strtol(contentHost.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) {
      std::fprintf(stderr, "--content-host wants HOST[:PORT], got \"%s\"\n", contentHost.c_str());
      return 2;
    }
    contentPort = static_cast<uint16_t>(p);
    contentHost.resize(colon);
  }

  for (const std::string& p : opt.seeds) {
    if (tee_is_dir(p.c_str()) != 1 && tee_is_file(p.c_str()) != 1) {
      std::fprintf(stderr, "--seeds %s: no such seed file or folder\n", p.c_str());
      return 2;
    }
  }
  std::vector<std::string> seedPaths = opt.seeds;
  if (!programDir.empty()) seedPaths.push_back(programDir + "/seed");
  CGameNames* names = nullptr;

  const CHttpCredentials credentials(config.setup.userName, config.setup.password);
  tovrek::api::CEngine::Instance().EnableTracker(config.setup, [web, programDir, credentials, contentHost,
                                                                contentPort, &names,
                                                                stallMs = opt.stall_seconds * 1000](CTrackerPeer& tracker) {
    auto http = std::make_unique<CHttpTracker>(tracker.Table(), tee_get_tick_count());
    http->SetCredentials(credentials);
    http->Pages().SetStallMs(stallMs);
    http->SetContentHost(contentHost, contentPort, programDir);
    http->Assets().Load(web);
    http->Templates().Load(web);
    if (!programDir.empty()) {
      http->Landmark().Load(programDir);
      std::string xml;
      auto list = std::make_unique<CGameList>();
      if (ReadAssetFile(programDir, CGameList::kFileName, CGameList::kMaxBytes, &xml) && list->Parse(xml) == 0) {
        http->SetGameList(std::move(list));
      }
    }
    names = &http->Names();
    return std::unique_ptr<ITrackerHttpHandler>(std::move(http));
  });

  sigset_t stop_signals = tovrek::cli::BlockStopSignals();
  // `tovrek attach` reaches this node too.
  tovrek::api::CShellSocketServer shellServer;
  tovrek::cli::ServeShellSocket(&shellServer);

  if (opt.trace) P2POpenDbg();
  if (!P2PInit("tovrek tracker", opt.port, 0, 0, 0, &QuietCallback, 0)) {
    std::fprintf(stderr, "the tracker did not start%s\n", opt.trace ? " (see the lines above)" : "; --trace shows why");
    tovrek::api::CEngine::Instance().DisableTracker();
    return 1;
  }
  // The handler lives until P2PClose; the rescans stop before that.
  SeedRescan rescan;
  if (names) rescan.Start(names, seedPaths);
  const uint16_t udp = BoundPort(SOCK_DGRAM, opt.port);
  const uint16_t http = BoundPort(SOCK_STREAM, static_cast<uint16_t>(opt.port + 20));
  const std::string host = opt.lock_ip.empty() ? "127.0.0.1" : opt.lock_ip;
  std::printf("udp port %u\nhttp port %u\nannounce url http://%s:%u/announce\ntracker ready\n", udp, http,
              host.c_str(), http);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::printf("stopping on signal %d\n", sig);
  std::fflush(stdout);
  rescan.Stop();
  const int closed = P2PClose();
  tovrek::api::CEngine::Instance().DisableTracker();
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
