// `tovrek deploy DIR --to IP:PORT [--url URL] [--id N --hash H] --port P [--wait]`: asks
// the node at IP:PORT (its TCP port) to download a game from the swarm, through the public
// C API (P2PDeployGameTo). A deploy is sent by a node that shares the game, so the command
// starts a node sharing DIR (which also serves the game to the swarm) and sends the order;
// the URL, id and hash default to DIR's game.
//
// It waits for the target's answer: "deploy accepted" when the target runs a download
// task for it (exit 0), or its refusal (exit 1: "deploy failed: ..."). With --wait it
// stays, showing the target's progress, until the target reports the game complete. When
// the order cannot be sent the exit status is 4 with the sender's code and its text; 3
// when no answer came in time.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "content_progress.h"
#include "folder_game.h"
#include "node_host.h"
#include "tovrek/tovrek.h"
#include "url_check.h"

namespace {

using namespace tovrek::cli;

constexpr int kExitTargetError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitSendError = 4;
constexpr int32_t kDeployKey = 0x4445;  // "DE"

struct DeployOptions {
  std::string dir;
  std::string to;
  std::string url;
  int64_t id = -1;
  std::string hash;
  uint16_t port = 0;
  std::string home;
  std::string lock_ip;
  uint32_t timeout_s = 60;
  bool wait = false;
  bool trace = false;
  std::vector<std::string> trackers;
};

struct DeployState {
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t sendResult = 0;  // the sender's code (292)
  bool accepted = false;    // 264
  bool finished = false;    // 265
  uint32_t refused = 0;     // 275 or 290
  uint64_t total = 0;
  uint64_t done = 0;
  bool progress = false;
};

DeployState& State() {
  static DeployState state;
  return state;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

int32_t DeployCallback(uint32_t code, void* data, int32_t len, int32_t key) {
  const auto* d = static_cast<const uint8_t*>(data);
  DeployState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (key == kDeployKey) {
    switch (code) {
      case CMD_GAME_DEPLOY_SEND_ERR: s.sendResult = d && len >= 4 ? Be32(d) : 4; break;
      case CMD_GAME_DEPLOY_PROC: s.accepted = true; break;
      case CMD_GAME_DEPLOY_FINISH: s.finished = true; break;
      case CMD_GAME_DEPLOY_ERR:
      case CMD_GAME_DEPLOY_DISK_ERR: s.refused = code; break;
      case CMD_GAME_DEPLOY_SPEED:
        if (d && len >= 16) {
          s.total = Be64(d);
          s.done = Be64(d + 8);
          s.progress = true;
        }
        break;
      default: break;
    }
  }
  s.cv.notify_all();
  return 0;
}

const char* SendErrorText(uint32_t code) {
  switch (code) {
    case 1: return "this node does not share the game";
    case 2: return "no TCP connection to the target";
    case 3: return "the request cannot be built";
    case 4: return "bad arguments, or the request could not be sent";
    default: return "unknown sender error";
  }
}

int RunDeploy(const DeployOptions& opt) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string host;
  uint16_t port = 0;
  if (!ParseNodeTarget(opt.to, "--to", &host, &port)) return kExitUsage;
  std::vector<ServerAddr> trackers;
  if (!ParseServers(opt.trackers, "--tracker", &trackers)) return kExitUsage;
  FolderGame game;
  if (!ReadFolderGame(opt.dir, opt.id, opt.hash, &game)) return kExitUsage;
  const std::string url = opt.url.empty() ? game.url : opt.url;
  if (!opt.url.empty() && !CheckTaskUrl(opt.url, "--url")) return kExitUsage;
  if (!ApplyNodeEnvironment(opt.home, opt.lock_ip) || !CheckNodePorts(opt.lock_ip, opt.port)) return kExitUsage;
  CatchInterrupt();
  const SharingNode node =
      StartSharingNode("tovrek deploy", opt.port, &DeployCallback, opt.trace, opt.dir, game.url, trackers);
  if (node == SharingNode::kNoNode) return kExitSendError;
  int status = node == SharingNode::kStarted ? 0 : kExitSendError;
  if (status == 0) {
    const int32_t rc = P2PDeployGameTo(host.c_str(), port, game.gameId, game.hash, url.c_str(), kDeployKey);
    DeployState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (rc != 0) {
      // The sender's code comes with its callback, on the engine's callback thread.
      s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.sendResult != 0; });
      std::printf("deploy failed: sender code %u: %s\n", s.sendResult, SendErrorText(s.sendResult));
      status = kExitSendError;
    } else {
      std::printf("deploy sent %s to %s\n", url.c_str(), opt.to.c_str());
      const bool tty = isatty(STDERR_FILENO) == 1;
      const auto start = std::chrono::steady_clock::now();
      const auto deadline = start + std::chrono::seconds(opt.timeout_s);
      bool announced = false;
      uint64_t lastDone = UINT64_MAX;
      // Bounded by the deadline; wakes on every callback and at least every 200 ms.
      while (!s.refused && !s.finished && !(s.accepted && !opt.wait) && !InterruptRequested() &&
             std::chrono::steady_clock::now() < deadline) {
        s.cv.wait_for(lock, std::chrono::milliseconds(200));
        if (s.accepted && !announced) {
          announced = true;
          std::printf("deploy accepted\n");
        }
        if (s.progress) {
          s.progress = false;
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (tty) {
            std::fprintf(stderr, "\r%s", ProgressText(s.done, s.total, secs, 30).c_str());
          } else if (s.done != lastDone) {
            // The target repeats its last figures with the finish; one line says them.
            lastDone = s.done;
            std::printf("progress %s, %s\n", BytesOfText(s.done, s.total).c_str(), RateText(s.done, secs).c_str());
          }
        }
      }
      if (tty && announced && opt.wait) std::fprintf(stderr, "\n");
      if (s.accepted && !announced) std::printf("deploy accepted\n");
      if (s.refused) {
        std::printf("deploy failed: %s\n", s.refused == CMD_GAME_DEPLOY_DISK_ERR
                                               ? "not enough free space on the target's volume"
                                               : "refused by the target (untrusted, bad URL, or no folder from its host)");
        status = kExitTargetError;
      } else if (s.finished) {
        std::printf("deploy finished\n");
      } else if (!s.accepted || opt.wait) {
        std::printf("deploy failed: %s\n", InterruptRequested() ? "interrupted" : "no answer from the target in time");
        status = kExitTimeout;
      }
    }
  }
  std::fflush(stdout);
  if (P2PClose() != 0) std::fprintf(stderr, "shutdown overran 5000 ms\n");
  return status;
}

void SetupDeploy(CLI::App& root) {
  auto opt = std::make_shared<DeployOptions>();
  auto* cmd = root.add_subcommand("deploy", "Ask another node to download a game this node shares");
  cmd->add_option("dir", opt->dir, "The game folder this node shares for the deploy")->required();
  cmd->add_option("--to", opt->to, "The target node as IP:PORT (its TCP port, P + 10)")->required();
  cmd->add_option("--url", opt->url, "Task URL the target downloads (default: the folder's game)");
  cmd->add_option("--id", opt->id, "Game id (default: the one in the folder's seed)");
  cmd->add_option("--hash", opt->hash, "Game hash, 40 hex digits (default: the folder's)");
  cmd->add_option("--port", opt->port, "UDP port P of this node; TCP listens on P + 10, HTTP on P + 20")->required();
  AddNodeHostOptions(cmd, &opt->home, &opt->lock_ip, &opt->trace);
  cmd->add_option("--tracker", opt->trackers,
                  "Tracker HOST:PORT the sharing node announces the game to, so the target finds this node (repeatable)");
  cmd->add_option("--timeout", opt->timeout_s, "Seconds to wait for the target (default 60)");
  cmd->add_flag("--wait", opt->wait, "Stay until the target reports the game complete");
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunDeploy(*opt); });
}

}  // namespace

TOVREK_COMMAND("deploy", SetupDeploy);
