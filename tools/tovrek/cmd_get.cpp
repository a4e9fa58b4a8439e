// `tovrek get URL DIR --port P --name-server HOST:PORT ...`: downloads one game through the
// public C API. It starts a node, creates the task, and prints the task's state whenever
// it changes and its progress with the download speed the engine measures (a bar on a
// terminal; otherwise a plain line when the figures change, at most one a second), until
// the game is complete and every block verified (exit 0), the time is up or the task fails
// (non-zero, with the reason), or SIGINT/SIGTERM arrive. Where the data comes from (bytes
// from the servers and from other machines, partners now) is the engine's traffic
// callback, which this host asks for.
//
// --check chooses how far a game folder that already holds state is trusted: "trust"
// takes the saved bitmap as it is, "fast" checks file lengths and times, "full" hashes
// every block. With --keep-sharing the complete game is handed to sharing (as P2PDelete
// without deleting files does) and the node keeps running until a signal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/shell_socket.h"
#include "command.h"
#include "config_file.h"
#include "content_progress.h"
#include "node_host.h"
#include "tovrek/tovrek.h"
#include "url_check.h"

namespace {

using namespace tovrek::cli;

struct GetOptions {
  std::string url;
  std::string dir;
  uint16_t port = 0;
  std::string home;
  std::string lock_ip;
  std::vector<std::string> name_servers;
  std::vector<std::string> trackers;
  std::string check = "fast";
  int client_type = -1;
  uint32_t timeout_s = 600;
  bool keep_sharing = false;
  bool trace = false;
};

constexpr int kExitTimeout = 3;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr long kPollNs = 200L * 1000 * 1000;

// The game file the engine found unwritable for good (callback 261), kept for the last
// line; written on the engine's callback thread, read after the task stopped.
std::mutex g_blockedMutex;
std::string g_blockedFile;

std::string BlockedFile() {
  std::lock_guard<std::mutex> lock(g_blockedMutex);
  return g_blockedFile;
}

const char* StateName(uint8_t state) {
  switch (state) {
    case TOVREK_TASK_WAIT: return "WAIT";
    case TOVREK_TASK_DOWNLOAD_ING: return "DOWNLOAD_ING";
    case TOVREK_TASK_PAUSE: return "PAUSE";
    case TOVREK_TASK_DOWNLOAD_ED: return "DOWNLOAD_ED";
    case TOVREK_TASK_ERROR: return "ERROR";
    case TOVREK_TASK_INITIALIZE: return "INITIALIZE";
    case TOVREK_TASK_STATUS_CALC_HASH: return "TASK_STATUS_CALC_HASH";
    case TOVREK_TASK_UNKNOWN: return "UNKNOWN";
    default: return "UNKNOW";
  }
}


uint32_t StartModeFor(const std::string& check) {
  // Start mode 1 starts with the bitmap trusted; 2 and up also become the check mode.
  if (check == "trust") return 1;
  if (check == "full") return 3;
  return 2;
}

// The last CMD_TASK_TRAFFIC figures (written on the engine's thread, read by the loop).
struct Traffic {
  std::atomic<bool> seen{false};
  std::atomic<uint32_t> partners{0};
  std::atomic<uint64_t> fromServers{0};
  std::atomic<uint64_t> fromPeers{0};
  std::atomic<uint64_t> drops{0};
};
Traffic g_traffic;

int32_t OnEngineEvent(uint32_t code, void* data, int32_t len, int32_t) {
  if (code == CMD_GAME_BLOCK_ERROR && data && len > 4) {
    std::lock_guard<std::mutex> lock(g_blockedMutex);
    g_blockedFile.assign(static_cast<const char*>(data) + 4, static_cast<size_t>(len - 4));
    return 0;
  }
  if (code != CMD_TASK_TRAFFIC || !data || len < static_cast<int32_t>(sizeof(TovrekTaskTraffic))) return 0;
  TovrekTaskTraffic t;
  std::memcpy(&t, data, sizeof t);
  g_traffic.partners.store(t.nPartners);
  g_traffic.fromServers.store(t.nFromServers);
  g_traffic.fromPeers.store(t.nFromPeers);
  g_traffic.drops.store(t.nQueueDrops);
  g_traffic.seen.store(true);
  return 0;
}

// " from server S peers P partners N" (and the drops when there were any), once the
// engine reported; "" before.
std::string TrafficText() {
  if (!g_traffic.seen.load()) return "";
  std::string text = " from server " + HumanBytes(g_traffic.fromServers.load()) + " peers " +
                     HumanBytes(g_traffic.fromPeers.load()) + " partners " + std::to_string(g_traffic.partners.load());
  if (const uint64_t drops = g_traffic.drops.load()) text += " dropped " + std::to_string(drops) + " packets";
  return text;
}

// What one progress line shows. Kept in one place so that a figure added to the task's
// report (where the bytes came from, partners) is one field here and one part of the text.
struct GetFigures {
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t speed = 0;  // bytes per second, as the engine measures it
};

// The text of one progress line: a bar with ETA for a terminal (redrawn in place), or a
// plain line for logs and pipes.
std::string ProgressLine(const GetFigures& f, bool tty) {
  const int percent = f.total ? static_cast<int>(f.done * 100 / f.total) : 0;
  if (!tty) {
    return "progress " + std::to_string(percent) + "% " + BytesOfText(f.done, f.total) + ", " +
           HumanBytes(static_cast<uint64_t>(f.speed)) + "/s (" + std::to_string(f.speed) + " B/s)" + TrafficText();
  }
  constexpr int kWidth = 40;
  const int filled = f.total ? static_cast<int>(f.done * kWidth / f.total) : 0;
  std::string eta = "--:--";
  if (f.speed > 0 && f.total > f.done) {
    const uint64_t secs = (f.total - f.done) / f.speed;
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(secs / 60),
                  static_cast<unsigned long long>(secs % 60));
    eta = text;
  }
  char line[384];
  // Padded at the end: a shorter line must cover what the longer one before it left.
  std::snprintf(line, sizeof line, "\r[%-*s] %3d%% %s/%s %s/s ETA %s%s   ", kWidth,
                std::string(static_cast<size_t>(filled), '#').c_str(), percent, HumanBytes(f.done).c_str(),
                HumanBytes(f.total).c_str(), HumanBytes(static_cast<uint64_t>(f.speed)).c_str(), eta.c_str(),
                TrafficText().c_str());
  return line;
}

void PrintProgress(bool tty, const GetFigures& f) {
  std::fputs(ProgressLine(f, tty).c_str(), stdout);
  if (!tty) std::fputc('\n', stdout);
  std::fflush(stdout);
}

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

double SecondsSince(const timespec& start) {
  const timespec now = Now();
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits one poll period for a stop signal; the signal number, or 0 when none came.
int WaitPoll(const sigset_t& signals) {
  const timespec step{0, kPollNs};
  const int sig = sigtimedwait(&signals, nullptr, &step);
  return sig > 0 ? sig : 0;
}

int RunGet(const GetOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (opt.check != "fast" && opt.check != "full" && opt.check != "trust") {
    std::fprintf(stderr, "--check wants fast, full or trust, got \"%s\"\n", opt.check.c_str());
    return kExitUsage;
  }
  if (!CheckTaskUrl(opt.url, "url")) return kExitUsage;
  std::vector<ServerAddr> nameServers, trackers;
  if (!ParseServers(opt.name_servers, "--name-server", &nameServers) ||
      !ParseServers(opt.trackers, "--tracker", &trackers)) {
    return kExitUsage;
  }
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip) || !CheckNodePorts(opt.lock_ip, opt.port)) return kExitUsage;

  sigset_t stopSignals = BlockStopSignals();
  // `tovrek attach` reaches this node too.
  tovrek::api::CShellSocketServer shellServer;
  ServeShellSocket(&shellServer);

  if (opt.trace) P2POpenDbg();
  // The engine reports where the data comes from only to hosts that ask for it.
  setenv("TOVREK_TRAFFIC_CALLBACK", "1", 1);
  // Client id 1: only the servers given here, no built-in defaults.
  if (!P2PInit("tovrek get", opt.port, 1, 0, 0, OnEngineEvent, 0)) {
    std::fprintf(stderr, "the node did not start on port %u\n", opt.port);
    return kExitFailed;
  }
  int status = 0;
  if (opt.client_type >= 0) P2PSetClientType(static_cast<uint16_t>(opt.client_type));
  for (const ServerAddr& s : nameServers) {
    if (P2PSetNameServer(s.host.c_str(), s.port) != 0) {
      std::fprintf(stderr, "name server %s:%u not usable\n", s.host.c_str(), s.port);
      status = kExitUsage;
    }
  }
  for (const ServerAddr& s : trackers) {
    if (P2PSetTracker(s.host.c_str(), s.port) != 0) {
      std::fprintf(stderr, "tracker %s:%u not usable\n", s.host.c_str(), s.port);
      status = kExitUsage;
    }
  }
  P2PTaskHandle task = status == 0 ? P2PNewTask(opt.url.c_str(), opt.dir.c_str(), StartModeFor(opt.check)) : nullptr;
  if (status == 0 && !task) {
    std::fprintf(stderr,
                 "task refused: the folder cannot be made, or another task already has this game or a folder "
                 "overlapping %s\n",
                 opt.dir.c_str());
    status = kExitFailed;
  }

  const bool tty = isatty(STDOUT_FILENO) == 1;
  const uint64_t polls = static_cast<uint64_t>(opt.timeout_s) * 5;
  uint8_t lastState = 0;
  uint64_t lastDone = UINT64_MAX, lastTotal = UINT64_MAX;
  uint32_t lastSpeed = UINT32_MAX;
  uint64_t lastLinePoll = 0;
  // What the folder held when the download began (restored or checked), so the closing
  // line can say how much came from peers and how fast.
  uint64_t startHave = UINT64_MAX;
  const timespec started = Now();
  bool sawDownloading = false;
  bool done = false;
  for (uint64_t i = 0; task && !done && i <= polls; ++i) {
    const uint8_t state = P2PGetStatus(task);
    const uint64_t total = P2PGetFileSize(task);
    const uint64_t have = P2PGetCapability(task);
    const uint32_t speed = P2PGetSpeed(task);
    if (state != lastState) {
      if (tty && lastDone != UINT64_MAX) std::printf("\n");
      std::printf("state %s\n", StateName(state));
      lastState = state;
    }
    if (state == TOVREK_TASK_DOWNLOAD_ING && startHave == UINT64_MAX) startHave = have;
    // A terminal bar follows every change; plain lines (logs, pipes) at most once a second,
    // except that the first figures and a change of size are always written.
    const bool changed = total != lastTotal || have != lastDone || speed != lastSpeed;
    if (changed && (tty || total != lastTotal || lastDone == UINT64_MAX || i - lastLinePoll >= 5)) {
      PrintProgress(tty, GetFigures{have, total, speed});
      lastDone = have;
      lastTotal = total;
      lastSpeed = speed;
      lastLinePoll = i;
    }
    sawDownloading |= state == TOVREK_TASK_DOWNLOAD_ING;
    if (state == TOVREK_TASK_DOWNLOAD_ED) {
      if (tty) std::printf("\n");
      std::printf("complete: %s in %s\n", SizeText(total).c_str(), opt.dir.c_str());
      const double secs = SecondsSince(started);
      const uint64_t fetched = startHave == UINT64_MAX || startHave > total ? 0 : total - startHave;
      std::printf("fetched %s in %.1f s (%s)\n", SizeText(fetched).c_str(), secs, RateText(fetched, secs).c_str());
      done = true;
      break;
    }
    // The task stops paused only when it cannot go on (a full disk or a failed write).
    if (state == TOVREK_TASK_PAUSE && sawDownloading) {
      // The engine names the file through its callback thread, which may trail the state.
      for (int k = 0; k < 10 && BlockedFile().empty(); ++k) usleep(50 * 1000);
      const std::string blocked = BlockedFile();
      if (!blocked.empty()) {
        std::fprintf(stderr, "the task stopped: game file \"%s\" in %s cannot be written (a link, folder or "
                     "special file in its place, or no permission)\n", blocked.c_str(), opt.dir.c_str());
      } else {
        std::fprintf(stderr, "the task stopped before the game was complete (disk full or write error)\n");
      }
      status = kExitFailed;
      break;
    }
    if (const int sig = WaitPoll(stopSignals)) {
      std::printf("stopping on signal %d\n", sig);
      status = kExitFailed;
      break;
    }
    if (i == polls) {
      if (tty) std::printf("\n");
      const uint64_t arrived = startHave == UINT64_MAX || startHave > have ? 0 : have - startHave;
      if (total == 0) {
        std::fprintf(stderr, "timed out after %u s: no name server sent the seed\n", opt.timeout_s);
      } else if (arrived == 0) {
        std::fprintf(stderr, "timed out after %u s: no peer delivered data (the folder holds %s)\n", opt.timeout_s,
                     BytesOfText(have, total).c_str());
      } else {
        std::fprintf(stderr, "timed out after %u s: %s arrived from the swarm, too slowly; the folder holds %s\n",
                     opt.timeout_s, SizeText(arrived).c_str(), BytesOfText(have, total).c_str());
      }
      status = kExitTimeout;
    }
  }

  if (done && opt.keep_sharing) {
    if (P2PDelete(task, false)) {
      std::printf("sharing %s; SIGINT or SIGTERM stops\n", opt.dir.c_str());
      int sig = 0;
      sigwait(&stopSignals, &sig);
      std::printf("stopping on signal %d\n", sig);
    } else {
      std::fprintf(stderr, "the game could not be handed to sharing\n");
      status = kExitFailed;
    }
  }
  std::fflush(stdout);
  const int closed = P2PClose();
  std::printf("node stopped%s\n", closed == 0 ? "" : " (shutdown overran 5000 ms)");
  return status != 0 ? status : (closed == 0 ? 0 : kExitFailed);
}

void SetupGet(CLI::App& root) {
  auto opt = std::make_shared<GetOptions>();
  auto* cmd = root.add_subcommand("get", "Download a game by its task URL into DIR");
  tovrek::cli::AddConfigFileOption(cmd);
  cmd->add_option("url", opt->url, "Task URL (TOV://name&size&HASH=id)")->required();
  cmd->add_option("dir", opt->dir, "Game folder to download into")->required();
  cmd->add_option("--port", opt->port, "UDP port P; TCP listens on P + 10, HTTP on P + 20")->required();
  cmd->add_option("--name-server", opt->name_servers, "Name server HOST:PORT serving seeds (repeatable)")
      ->required();
  cmd->add_option("--tracker", opt->trackers, "Tracker HOST:PORT (repeatable)");
  cmd->add_option("--client-type", opt->client_type, "Client type (4 and 5: a LAN-class link)")
      ->check(CLI::Range(0, 65535));
  cmd->add_option("--check", opt->check, "How far existing state is trusted: fast, full or trust");
  cmd->add_option("--timeout", opt->timeout_s, "Give up after this many seconds");
  AddNodeHostOptions(cmd, &opt->home, &opt->lock_ip, &opt->trace);
  cmd->add_flag("--keep-sharing", opt->keep_sharing, "Share the complete game and keep running until a signal");
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunGet(*opt); });
}

}  // namespace

TOVREK_COMMAND("get", SetupGet);
