// `tovrek pull --from IP:PORT --id N --hash H DIR`: brings DIR up to the version of a game
// that the node at IP:PORT (its TCP port) shares, fetching only the blocks that differ.
// It starts a node of its own (the pull needs one to report through), runs the pull on
// this thread through the public C API and shows the progress the engine reports: the
// hashing of local blocks, then the bytes received (a bar on a terminal; plain lines,
// at most one a second, otherwise). Exit status 0 on success; otherwise the magnitude of
// the receiver's result code, printed with its meaning. SIGINT or SIGTERM cancel the pull
// at its next report (result -28).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "command.h"
#include "content_progress.h"
#include "node_host.h"
#include "tovrek/tovrek.h"

namespace {

using namespace tovrek::cli;

struct PullOptions {
  std::string from;
  uint32_t id = 0;
  std::string hash;
  std::string dir;
  uint16_t port = 0;
  std::string home;
  std::string lock_ip;
  bool trace = false;
  bool full = false;
};

constexpr int kExitUsage = 2;

const char* ResultText(int code) {
  switch (code) {
    case 0: return "success";
    case -1: return "cannot connect to the source";
    case -2: return "a block arrived that was not requested, out of range, or of the wrong message type";
    case -4: return "the receiver could not be created";
    case -5: return "an exception ended the copy";
    case -6: return "the source address is not an IPv4 address";
    case -8: return "socket error while sending or receiving";
    case -9: return "the connection ended before a whole header or block arrived";
    case -10: return "the seed answer was short";
    case -11: return "not shared: the source does not share this game";
    case -16: return "a zero-length file could not be made";
    case -17: return "a directory could not be created";
    case -18: return "the seed could not be read, or the target directory could not be listed";
    case -20: return "out of memory";
    case -21: return "a file could not be opened";
    case -22: return "a file could not be sized";
    case -23: return "a local block could not be read";
    case -24: return "a block could not be written";
    case -25: return "a file could not be closed";
    case -26: return "a file's end could not be set";
    case -27: return "a file's times could not be set";
    case -28: return "cancelled";
    case -29: return "a received block could not be hashed";
    case -30: return "a received block's hash differs from the seed (a repair request went to the source)";
    case -31: return "the source shares another version of the game; nothing was changed";
    case -32: return "the folder holds another game (its seed, or a game's folder below or above it); nothing was changed";
    default: return "unknown result";
  }
}

double Seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the callback saw; it runs on this thread (the pull's caller), so plain fields do.
struct PullView {
  bool tty = false;
  double started = 0;
  double lastLine = -10;
  bool barOpen = false;
  uint64_t finished = 0;
  uint64_t total = 0;
  uint32_t hashed = 0;
  uint32_t hashTotal = 0;
  bool gotFinal = false;
  std::string url;
  bool otherVersion = false;  // the source offered another game or version (callback 257)
  uint32_t offeredId = 0;
  uint8_t offeredHash[20] = {};
};
PullView g_view;
std::atomic<bool> g_cancel{false};

void OnStopSignal(int) { g_cancel.store(true); }

void ShowBytes(bool final) {
  PullView& v = g_view;
  const double now = Seconds();
  if (v.tty) {
    constexpr int kWidth = 40;
    const int filled = v.total ? static_cast<int>(v.finished * kWidth / v.total) : kWidth;
    const double secs = now - v.started;
    std::printf("\r[%-*s] %3d%% %s/%s %s/s   ", kWidth, std::string(static_cast<size_t>(filled), '#').c_str(),
                v.total ? static_cast<int>(v.finished * 100 / v.total) : 100,
                HumanBytes(static_cast<double>(v.finished)).c_str(), HumanBytes(static_cast<double>(v.total)).c_str(),
                HumanBytes(secs > 0 ? static_cast<double>(v.finished) / secs : 0).c_str());
    std::fflush(stdout);
    v.barOpen = true;
    return;
  }
  if (!final && now - v.lastLine < 1.0) return;
  v.lastLine = now;
  std::printf("progress %s, %s\n", BytesOfText(v.finished, v.total).c_str(),
              RateText(v.finished, now - v.started).c_str());
}

int32_t OnCallback(uint32_t code, void* data, int32_t len, int32_t) {
  PullView& v = g_view;
  const auto* p = static_cast<const uint8_t*>(data);
  if (code == CMD_GAME_SYNC_HASHING && len >= 32) {
    std::memcpy(&v.hashed, p + 24, 4);
    std::memcpy(&v.hashTotal, p + 28, 4);
    if (v.tty) {
      std::printf("\rhashing local blocks %u/%u   ", v.hashed, v.hashTotal);
      std::fflush(stdout);
      v.barOpen = true;
    } else {
      const double now = Seconds();
      if (now - v.lastLine >= 1.0 || v.hashed == v.hashTotal) {
        v.lastLine = now;
        std::printf("hashing %u/%u blocks\n", v.hashed, v.hashTotal);
      }
    }
  } else if (code == CMD_GAME_SYNC_STATE && len >= 40) {
    std::memcpy(&v.finished, p + 24, 8);
    std::memcpy(&v.total, p + 32, 8);
    // The last report comes once every block is in; the earlier ones at most once a
    // second.
    v.gotFinal = v.finished == v.total;
    ShowBytes(v.gotFinal);
  } else if (code == CMD_GET_SEED_ERROR && len >= 24) {
    v.otherVersion = true;
    std::memcpy(&v.offeredId, p, 4);
    std::memcpy(v.offeredHash, p + 4, 20);
  } else if (code == CMD_SYNC_GAME_FINISH && data && len > 0) {
    v.url.assign(static_cast<const char*>(data), static_cast<size_t>(len));
  }
  return g_cancel.load() ? -1 : 0;
}

std::string HashText(const uint8_t hash[20]) {
  char text[41];
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02X", hash[i]);
  return std::string(text, 40);
}

bool ParseHash(const std::string& text, uint8_t out[20]) {
  if (text.size() != 40) return false;
  for (size_t i = 0; i < 20; ++i) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
    if (!std::isxdigit(static_cast<unsigned char>(text[2 * i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[2 * i + 1]))) {
      return false;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

int RunPull(const PullOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string host;
  uint16_t sourcePort = 0;
  if (!ParseNodeTarget(opt.from, "--from", &host, &sourcePort)) return kExitUsage;
  uint8_t hash[20];
  if (!ParseHash(opt.hash, hash)) {
    std::fprintf(stderr, "--hash wants the game hash as 40 hex digits, got \"%s\"\n", opt.hash.c_str());
    return kExitUsage;
  }
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip)) return kExitUsage;
  if (opt.full) setenv("TOVREK_FULL_CHECK", "1", 1);
  // The node only reports the pull; without --port it takes free ports nobody needs to
  // know.
  const uint16_t port =
      opt.port ? opt.port : PickFreeNodePort(opt.lock_ip, static_cast<uint16_t>(20000 + ::getpid() % 30000));
  if (!CheckNodePorts(opt.lock_ip, port)) return kExitUsage;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (opt.trace) P2POpenDbg();
  // Client id 1: no built-in servers.
  if (!P2PInit("tovrek pull", port, 1, 0, 0, OnCallback, 0)) {
    std::fprintf(stderr, "the node did not start on port %u\n", port);
    return 1;
  }
  g_view.tty = isatty(STDOUT_FILENO) == 1;
  g_view.started = Seconds();
  const int32_t code = P2PSyncGameFrom(host.c_str(), sourcePort, opt.id, hash, opt.dir.c_str(), 1);
  const double secs = Seconds() - g_view.started;
  // The copy's reports reach OnCallback on the engine's callback thread; the close delivers
  // the last of them and ends that thread, so the view is read only after it.
  P2PClose();
  if (g_view.barOpen) std::printf("\n");
  if (code != 0) {
    std::fprintf(stderr, "pull failed: result %d: %s\n", code, ResultText(code));
    if (g_view.otherVersion) {
      std::fprintf(stderr, "asked for game %u version %s; the source offers game %u version %s\n", opt.id,
                   HashText(hash).c_str(), g_view.offeredId, HashText(g_view.offeredHash).c_str());
    }
    const int status = code < 0 ? -code : code;
    return status > 0 && status < 126 ? status : 1;
  }
  std::printf("complete: %s\n", opt.dir.c_str());
  std::printf("received %s in %.2f s (%s); %u local blocks hashed\n",
              BytesOfText(g_view.finished, g_view.total).c_str(), secs, RateText(g_view.finished, secs).c_str(),
              g_view.hashed);
  if (!g_view.url.empty()) std::printf("url %s\n", g_view.url.c_str());
  return 0;
}

void SetupPull(CLI::App& root) {
  auto opt = std::make_shared<PullOptions>();
  CLI::App* cmd = root.add_subcommand("pull", "Bring a folder up to a game another node shares, over the LAN");
  cmd->add_option("--from", opt->from, "Source node IP:PORT (its TCP port, P + 10)")->required();
  cmd->add_option("--id", opt->id, "Game id")->required();
  cmd->add_option("--hash", opt->hash, "Game hash (40 hex digits)")->required();
  cmd->add_option("dir", opt->dir, "Folder to bring up to date (created when missing)")->required();
  cmd->add_option("--port", opt->port, "UDP port of this node (TCP P + 10, HTTP P + 20); by default one of 20000-49999");
  cmd->add_flag("--full", opt->full,
                "Read and compare every file of the folder, even those whose size and time (or the record of "
                "the last copy) say they are current");
  AddNodeHostOptions(cmd, &opt->home, &opt->lock_ip, &opt->trace);
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunPull(*opt); });
}

}  // namespace

TOVREK_COMMAND("pull", SetupPull);
