// `tovrek get URL DIR --port P --name-server HOST:PORT ...`: downloads one game through the
// public C API. It starts a node, creates the task, and prints the task's state whenever
// it changes and its progress with the download speed the engine measures (a bar on a
// terminal; otherwise a plain line when the figures change, at most one a second), until
// the game is complete and every block verified (exit 0), the time is up or the task fails
// (non-zero, with the reason), or SIGINT/SIGTERM arrive. The number of partners is not
// shown: no export of the library gives it.
//
// --check chooses how far a game folder that already holds state is trusted: "trust"
// takes the saved bitmap as it is, "fast" checks file lengths and times, "full" hashes
// every block. With --keep-sharing the complete game is handed to sharing (as P2PDelete
// without deleting files does) and the node keeps running until a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "content_progress.h"
#include "node_host.h"
#include "tovrek/tovrek.h"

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

int32_t GetCallback(uint32_t code, void* data, int32_t len, int32_t) {
  if (code == CMD_GAME_BLOCK_ERROR && data && len > 4) {
    std::lock_guard<std::mutex> lock(g_blockedMutex);
    g_blockedFile.assign(static_cast<const char*>(data) + 4, static_cast<size_t>(len - 4));
  }
  return 0;
}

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

void PrintProgress(bool tty, uint64_t done, uint64_t total, uint32_t speed) {
  if (!tty) {
    std::printf("progress %llu/%llu bytes speed %u B/s\n", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total), speed);
    return;
  }
  constexpr int kWidth = 40;
  const int filled = total ? static_cast<int>(done * kWidth / total) : 0;
  std::string eta = "--:--";
  if (speed > 0 && total > done) {
    const uint64_t secs = (total - done) / speed;
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(secs / 60),
                  static_cast<unsigned long long>(secs % 60));
    eta = text;
  }
  // Padded at the end: a shorter line must cover what the longer one before it left.
  std::printf("\r[%-*s] %3d%% %s/%s %s/s ETA %s   ", kWidth, std::string(static_cast<size_t>(filled), '#').c_str(),
              total ? static_cast<int>(done * 100 / total) : 0, HumanBytes(done).c_str(),
              HumanBytes(total).c_str(), HumanBytes(static_cast<uint64_t>(speed)).c_str(), eta.c_str());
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
  struct Server {
    std::string host;
    uint16_t port;
  };
  std::vector<Server> nameServers, trackers;
  for (auto* list : {&opt.name_servers, &opt.trackers}) {
    for (const std::string& text : *list) {
      Server s;
      if (!SplitHostPort(text, &s.host, &s.port)) {
        std::fprintf(stderr, "a server wants HOST:PORT, got \"%s\"\n", text.c_str());
        return kExitUsage;
      }
      (list == &opt.name_servers ? nameServers : trackers).push_back(s);
    }
  }
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip)) return 2;

  sigset_t stopSignals = BlockStopSignals();

  if (opt.trace) P2POpenDbg();
  // Client id 1: only the servers given here, no built-in defaults.
  if (!P2PInit("tovrek get", opt.port, 1, 0, 0, &GetCallback, 0)) {
    std::fprintf(stderr, "the node did not start on port %u\n", opt.port);
    return kExitFailed;
  }
  int status = 0;
  if (opt.client_type >= 0) P2PSetClientType(static_cast<uint16_t>(opt.client_type));
  for (const Server& s : nameServers) {
    if (P2PSetNameServer(s.host.c_str(), s.port) != 0) {
      std::fprintf(stderr, "name server %s:%u not usable\n", s.host.c_str(), s.port);
      status = kExitUsage;
    }
  }
  for (const Server& s : trackers) {
    if (P2PSetTracker(s.host.c_str(), s.port) != 0) {
      std::fprintf(stderr, "tracker %s:%u not usable\n", s.host.c_str(), s.port);
      status = kExitUsage;
    }
  }
  P2PTaskHandle task = status == 0 ? P2PNewTask(opt.url.c_str(), opt.dir.c_str(), StartModeFor(opt.check)) : nullptr;
  if (status == 0 && !task) {
    std::fprintf(stderr,
                 "task refused: the URL does not parse, the folder cannot be made, or another task already has "
                 "this game or a folder overlapping %s\n",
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
      PrintProgress(tty, have, total, speed);
      lastDone = have;
      lastTotal = total;
      lastSpeed = speed;
      lastLinePoll = i;
    }
    sawDownloading |= state == TOVREK_TASK_DOWNLOAD_ING;
    if (state == TOVREK_TASK_DOWNLOAD_ED) {
      if (tty) std::printf("\n");
      std::printf("complete: %llu bytes in %s\n", static_cast<unsigned long long>(total), opt.dir.c_str());
      const double secs = SecondsSince(started);
      const uint64_t fetched = startHave == UINT64_MAX || startHave > total ? 0 : total - startHave;
      std::printf("fetched %llu bytes in %.1f s (%s/s)\n", static_cast<unsigned long long>(fetched), secs,
                  HumanBytes(secs > 0 ? static_cast<double>(fetched) / secs : 0).c_str());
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
      if (total == 0) {
        std::fprintf(stderr, "timed out after %u s: no name server sent the seed\n", opt.timeout_s);
      } else {
        std::fprintf(stderr, "timed out after %u s: no peer delivered data (%llu of %llu bytes)\n", opt.timeout_s,
                     static_cast<unsigned long long>(have), static_cast<unsigned long long>(total));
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
