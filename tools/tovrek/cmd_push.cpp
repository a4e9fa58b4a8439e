// `tovrek push DIR --to IP:PORT --path P [--id N --hash H] [--limit KB/s] --port P`:
// pushes the game in DIR to the node at IP:PORT (its TCP port), which makes its copy at P
// hold exactly that game. Through the public C API: it starts a node that shares DIR,
// sends the sync-to order (P2PSyncGameTo), shows the target's progress reports (a bar on a
// terminal, else a line per tenth), and ends when the target reports the end.
//
// A command of its own rather than `tovrek share ... --push-to`: a push is a job with an
// end and a result, and the exit status is that result (0 when the target reports
// success, 1 with the target's result code and its text, 4 with the sender's code when the
// order could not be sent, 3 when no answer came in time). `tovrek share` runs until a
// signal and has no result to give. The node serves the blocks the target asks for as any
// sharing node does, so a push from a folder that a `tovrek share` also serves just needs
// another --port.
//
// Lines for scripts: "push sent ...", "progress P% ... (FINISHED of TOTAL bytes), RATE" at
// every tenth (a bar on a terminal instead), and a last line "push ok: sent N MiB of T MiB
// (N of T bytes)" (N: block bytes that crossed the wire, T: the game's size) or "push
// failed: ...".
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "command.h"
#include "content_progress.h"
#include "folder_game.h"
#include "node_host.h"
#include "tovrek/tovrek.h"

namespace {

using namespace tovrek::cli;

constexpr int kExitTargetError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitSendError = 4;
constexpr int32_t kPushKey = 0x5055;  // "PU": our own jobs' key

struct PushOptions {
  std::string dir;
  std::string to;
  std::string path;
  int64_t id = -1;
  std::string hash;
  uint32_t limit_kb = 0;
  uint16_t port = 0;
  std::string home;
  std::string lock_ip;
  uint32_t timeout_s = 600;
  bool trace = false;
};

// What the callbacks told, read by the main thread.
struct PushState {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  bool ended = false;
  uint32_t endCode = 0;    // the callback that ended it
  uint32_t result = 0;     // its result code
  uint64_t total = 0;
  uint64_t finished = 0;
  bool progress = false;
  bool needFix = false;
};

PushState& State() {
  static PushState state;
  return state;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

int32_t PushCallback(uint32_t code, void* data, int32_t len, int32_t key) {
  const auto* d = static_cast<const uint8_t*>(data);
  PushState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  switch (code) {
    case CMD_GAME_SYNC_SEND_OK:
      if (key == kPushKey) s.sent = true;
      break;
    case CMD_GAME_SYNC_SEND_ERR:
      if (key != kPushKey) break;
      s.ended = true;
      s.endCode = code;
      s.result = d && len >= 4 ? Be32(d) : 0;
      break;
    case CMD_SYNC_TO_OK:
    case CMD_SYNC_TO_NORMAL_ERR:
    case CMD_SYNC_TO_DISK_AVALID_ERR:
      if (key != kPushKey) break;
      s.ended = true;
      s.endCode = code;
      s.result = d && len >= 6 ? (uint32_t{d[4]} << 8 | d[5]) : 0;
      break;
    case CMD_GAME_SYNC_TO_SPEED:
      if (key != kPushKey || !d || len < 20) break;
      s.total = Be64(d + 4);
      s.finished = Be64(d + 12);
      s.progress = true;
      break;
    case CMD_GAME_NEED_FIX:
      // The target sends no reply when it rejected a block for its hash (only the repair
      // request that raised this), and a block this node could not read fails its copy:
      // either way the push has failed, so it ends here rather than at the timeout.
      s.needFix = true;
      if (!s.ended && s.sent) {
        s.ended = true;
        s.endCode = code;
      }
      break;
    default:
      break;
  }
  s.cv.notify_all();
  return 0;
}

// The sender's codes (callback 279).
const char* SendErrorText(uint32_t code) {
  switch (code) {
    case 1: return "this node does not share the game";
    case 2: return "no TCP connection to the target";
    case 3: return "the game's seed file cannot be read";
    case 4: return "bad arguments, or the order could not be built or sent";
    default: return "unknown sender error";
  }
}

// The target's result codes (callbacks 272/273): its own refusals and the receiver's
// codes, both carried as 16-bit values.
const char* TargetResultText(uint32_t endCode, uint32_t code) {
  if (endCode == CMD_SYNC_TO_DISK_AVALID_ERR) return "not enough free space on the target's volume";
  switch (code) {
    case 65435: return "the order carries no seed";
    case 65434: return "the order carries no path";
    case 65433: return "the order's path is empty";
    case 65432: return "copied, but the target's host did not take the finish report";
    case 65431: return "the target's queue of orders is full";
    case 65430: return "the target cannot start its sync worker";
    case 65429: return "the target does not trust this node (its --trust list)";
    case 65428:
      return "the target refuses the path: it must name a folder below one of its allowed roots (its --sync-root "
             "list), not a root itself, in at most 255 bytes";
    default: break;
  }
  switch (static_cast<int16_t>(code)) {
    case -1: return "the target cannot connect back to this node";
    case -2: return "a block arrived that was not requested";
    case -5: return "the copy ended on an internal error";
    case -6: return "the source address is not an IPv4 address";
    case -8: return "socket error during the copy";
    case -9: return "the connection ended before a whole block arrived";
    case -10: return "the seed answer was short";
    case -11: return "the source has no seed for the game";
    case -16: return "a zero-length file could not be made";
    case -17: return "a directory could not be created";
    case -18: return "the seed or the target directory could not be read";
    case -20: return "out of memory on the target";
    case -21: return "a file could not be opened";
    case -22: return "a file could not be sized";
    case -23: return "a local block could not be read";
    case -24: return "a block could not be written";
    case -25: return "a file could not be closed";
    case -26: return "a file's end could not be set";
    case -27: return "a file's times could not be set";
    case -28: return "cancelled on the target";
    case -29: return "a received block could not be hashed";
    case -30: return "a received block's hash differs from the seed";
    case -31: return "the source sent another version of the game; nothing was changed";
    case -32: return "the target folder holds another game (its seed, or a game's folder below it)";
    default: return "refused by the target (untrusted source, path outside its roots, or see its log)";
  }
}

int RunPush(const PushOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string host;
  uint16_t port = 0;
  if (!ParseNodeTarget(opt.to, "--to", &host, &port)) return kExitUsage;
  FolderGame game;
  if (!ReadFolderGame(opt.dir, opt.id, opt.hash, &game)) return kExitUsage;
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip) || !CheckNodePorts(opt.lock_ip, opt.port)) return kExitUsage;
  CatchInterrupt();
  const SharingNode node = StartSharingNode("tovrek push", opt.port, &PushCallback, opt.trace, opt.dir, game.url);
  if (node == SharingNode::kNoNode) return kExitSendError;
  int status = node == SharingNode::kStarted ? 0 : kExitSendError;
  if (status == 0) {
    const int32_t rc = P2PSyncGameTo(host.c_str(), port, game.gameId, game.hash, opt.path.c_str(), opt.limit_kb * 1024u,
                                     kPushKey);
    PushState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (rc != 1) {
      // The sender's code comes with its callback, on the engine's callback thread.
      s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.ended; });
      std::printf("push failed: sender code %u: %s\n", s.result, SendErrorText(s.result));
      status = kExitSendError;
    } else {
      std::printf("push sent %s to %s:%s\n", opt.dir.c_str(), opt.to.c_str(), opt.path.c_str());
      const bool tty = isatty(STDERR_FILENO) == 1;
      const auto start = std::chrono::steady_clock::now();
      const auto deadline = start + std::chrono::seconds(opt.timeout_s);
      int lastTenth = -1;
      // Bounded by the deadline; wakes on every callback and at least every 200 ms.
      while (!s.ended && !InterruptRequested() && std::chrono::steady_clock::now() < deadline) {
        s.cv.wait_for(lock, std::chrono::milliseconds(200));
        if (!s.progress) continue;
        s.progress = false;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (tty) {
          std::fprintf(stderr, "\r%s", ProgressText(s.finished, s.total, secs, 30).c_str());
        } else {
          const int tenth = s.total ? static_cast<int>(s.finished * 10 / s.total) : 10;
          if (tenth != lastTenth) {
            lastTenth = tenth;
            std::printf("progress %d%% %s, %s\n", tenth * 10, BytesOfText(s.finished, s.total).c_str(),
                        RateText(s.finished, secs).c_str());
          }
        }
      }
      if (tty) std::fprintf(stderr, "\n");
      if (!s.ended) {
        std::printf("push failed: %s\n", InterruptRequested() ? "interrupted" : "no answer from the target in time");
        status = kExitTimeout;
      } else if (s.endCode == CMD_SYNC_TO_OK) {
        // The target's last report says how many block bytes crossed the wire.
        std::printf("push ok: sent %s\n", BytesOfText(s.finished, game.totalBytes).c_str());
      } else if (s.endCode == CMD_GAME_NEED_FIX) {
        std::printf("push failed: the game needs repair (a block could not be read here or arrived damaged)\n");
        status = kExitTargetError;
      } else if (s.endCode == CMD_GAME_SYNC_SEND_ERR) {
        std::printf("push failed: sender code %u: %s\n", s.result, SendErrorText(s.result));
        status = kExitSendError;
      } else {
        std::printf("push failed: target code %d (%u): %s\n", static_cast<int16_t>(s.result), s.result,
                    TargetResultText(s.endCode, s.result));
        status = kExitTargetError;
      }
    }
  }
  std::fflush(stdout);
  if (P2PClose() != 0) std::fprintf(stderr, "shutdown overran 5000 ms\n");
  return status;
}

void SetupPush(CLI::App& root) {
  auto opt = std::make_shared<PushOptions>();
  auto* cmd = root.add_subcommand("push", "Push a game folder to another node (it mirrors the game at --path)");
  cmd->add_option("dir", opt->dir, "The game folder to push (with the seed `tovrek seed` wrote)")->required();
  cmd->add_option("--to", opt->to, "The target node as IP:PORT (its TCP port, P + 10)")->required();
  cmd->add_option("--path", opt->path, "Where the target keeps the game (under one of its --sync-root)")->required();
  cmd->add_option("--id", opt->id, "Game id (default: the one in the folder's seed)");
  cmd->add_option("--hash", opt->hash, "Game hash, 40 hex digits (default: the folder's)");
  cmd->add_option("--limit", opt->limit_kb, "Speed limit of the target's pull in KiB/s (0: none)");
  cmd->add_option("--port", opt->port, "UDP port P of this node; TCP listens on P + 10, HTTP on P + 20")->required();
  AddNodeHostOptions(cmd, &opt->home, &opt->lock_ip, &opt->trace);
  cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for the target's result (default 600)");
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunPush(*opt); });
}

}  // namespace

TOVREK_COMMAND("push", SetupPush);
