#pragma once
// What `tovrek share` and `tovrek node` do with a repair request the engine took (callback
// 276, game id): the game is checked block by block and its bad blocks are fetched from
// the swarm in place, through the public C API. P2PNewTask with the full-check start mode
// takes the game from sharing into a download task in its own folder; that task hashes
// every block, keeps the good ones (and serves them to its partners meanwhile), fetches
// the rest, and when it is done P2PDelete hands the whole game back to sharing. One game
// is repaired at a time; requests for a game already waiting or being repaired are merged.
//
// Lines: "repair of game N (DIR): checking every block", "repair of game N: fetching bad
// blocks from the swarm", then "game N repaired in S s; shared again" or "repair of game
// N failed: REASON; ...".
//
// Threads: RepairQueue().Post from the host callback thread; everything else on the
// command's main thread.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tovrek/tovrek.h"

namespace tovrek::cli {

// Game ids of repair requests, from the callback thread to the main thread.
class CRepairQueue {
 public:
  void Post(uint32_t gameId);
  bool Take(uint32_t* gameId);

 private:
  static constexpr size_t kMaxQueued = 256;
  std::mutex mutex_;
  std::deque<uint32_t> ids_;
};
CRepairQueue& RepairQueue();

// The task URL of the game stored in `dir` (from its seed); "" with the reason in `error`.
std::string GameUrl(const std::string& dir, std::string* error);

class CShareRepairer {
 public:
  // Full check, then fetch (P2PNewTask's start mode).
  static constexpr uint32_t kFullCheckMode = 3;
  static constexpr uint32_t kPollMs = 200;
  // A repair that has not finished by then is given up (the game is shared as it is).
  static constexpr uint32_t kGiveUpSeconds = 3600;

  struct Game {
    std::string url;
    std::string dir;
    uint32_t id = 0;
  };
  // Finds the game of an id the command did not list up front (a deployed game); false
  // when the node does not hold it.
  using Resolver = std::function<bool(uint32_t gameId, Game* out)>;

  explicit CShareRepairer(Resolver resolver = {}) : resolver_(std::move(resolver)) {}
  void AddGame(const std::string& url, const std::string& dir);
  // Repairs what is asked until a signal of `signals` arrives; returns it. A repair still
  // running then is left to P2PClose.
  int RunUntilSignal(const sigset_t& signals);
  // Also ends when `done` says so (checked every kPollMs); returns -1 then.
  int RunUntil(const sigset_t& signals, const std::function<bool()>& done);

 private:
  bool Find(uint32_t id, Game* out);
  void Begin(const Game& game);
  void Poll();
  void Finish(bool ok, const char* why);

  Resolver resolver_;
  std::vector<Game> games_;
  std::deque<uint32_t> waiting_;
  Game current_;
  P2PTaskHandle handle_ = nullptr;
  uint32_t lastState_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace tovrek::cli
