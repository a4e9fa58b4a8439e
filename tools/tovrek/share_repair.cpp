/*
 * Carries a game's repair request from the engine's callback thread to the command's main loop,
 * and drives the repair. The callback thread posts game ids into a mutex-guarded queue. RunUntil
 * drains that queue into its own waiting list, resolves each id to a URL and a folder, and starts
 * one full-check task at a time. Poll then follows the task's status until Finish removes the task
 * and puts the game back to sharing. GameUrl builds the task URL that such a game is listed under,
 * taking it from the seed state in its folder.
 */
#include "share_repair.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "content/seed_format.h"
#include "content/state_files.h"
#include "content/task_url.h"

namespace tovrek::cli {

// Ids beyond kMaxQueued (256) are dropped so the callback thread never blocks or grows memory.
// Duplicates are kept here and merged later by RunUntil.
void CRepairQueue::Post(uint32_t gameId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ids_.size() < kMaxQueued) ids_.push_back(gameId);
}

// Hands out ids oldest first. On false, *gameId is left as it was.
bool CRepairQueue::Take(uint32_t* gameId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ids_.empty()) return false;
  *gameId = ids_.front();
  ids_.pop_front();
  return true;
}

// A function-local static, so every caller in the process shares one queue, built on first use.
CRepairQueue& RepairQueue() {
  static CRepairQueue queue;
  return queue;
}

// Each failure returns "" with a reason naming `dir`. Only kOk falls through to read the seed.
std::string GameUrl(const std::string& dir, std::string* error) {
  SeedPtr seed;
  switch (LoadSeedState(dir, &seed)) {
    case StateLoad::kMissing:
      *error = dir + ": no " + kSeedStateFile + " (make one with `tovrek seed " + dir + "`)";
      return "";
    case StateLoad::kUnusable:
      *error = dir + ": " + kSeedStateFile + " is damaged or not a seed";
      return "";
    case StateLoad::kOk:
      break;
  }
  TaskUrl url;
  url.name = seed->GetGameName();
  url.total = seed->GetTotalSize();
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), url.hash);
  url.game_id = seed->GetGameId();
  // The name is checked after the URL is filled, and a name BuildTaskUrl cannot carry is refused
  // here instead of producing a URL.
  if (!IsValidTaskUrlName(url.name)) {
    *error = dir + ": the game name cannot be carried in a task URL";
    return "";
  }
  return BuildTaskUrl(url);
}

// A URL that does not parse as a full task URL is skipped without a word. The game's id comes from
// the URL, not from the folder.
void CShareRepairer::AddGame(const std::string& url, const std::string& dir) {
  TaskUrl parsed;
  if (ParseTaskUrl(url.c_str(), TaskUrlForm::kFull, &parsed) != 0) return;
  games_.push_back(Game{url, dir, parsed.game_id});
}

// Listed games are searched first, in the order added. The resolver is asked only when none
// matches, and only if one was given.
bool CShareRepairer::Find(uint32_t id, Game* out) {
  for (const Game& g : games_) {
    if (g.id == id) {
      *out = g;
      return true;
    }
  }
  return resolver_ && resolver_(id, out);
}

int CShareRepairer::RunUntilSignal(const sigset_t& signals) { return RunUntil(signals, {}); }

int CShareRepairer::RunUntil(const sigset_t& signals, const std::function<bool()>& done) {
  // kPollMs of 200 becomes {0 s, 200,000,000 ns}. sigtimedwait both waits for a signal and paces
  // the loop, returning -1 on timeout. The signals must be blocked in this thread for them to be
  // taken here.
  const timespec step{0, static_cast<long>(kPollMs) * 1000 * 1000};
  for (;;) {
    const int sig = sigtimedwait(&signals, nullptr, &step);
    if (sig > 0) return sig;
    if (done && done()) return -1;
    uint32_t id = 0;
    // Drains everything posted since the last turn. An id already waiting, or the one being
    // repaired now, is not queued again.
    while (RepairQueue().Take(&id)) {
      const bool queued = std::find(waiting_.begin(), waiting_.end(), id) != waiting_.end();
      if (!queued && !(handle_ && current_.id == id)) waiting_.push_back(id);
    }
    // Only one task runs at a time. A waiting game starts only after Finish has cleared handle_.
    if (handle_) {
      Poll();
    } else if (!waiting_.empty()) {
      const uint32_t next = waiting_.front();
      waiting_.pop_front();
      Game game;
      if (!Find(next, &game)) {
        std::printf("repair of game %u: not a game this node shares; nothing done\n", next);
        std::fflush(stdout);
        // An unknown id is dropped. The next waiting id is tried on the next turn, after another
        // wait.
        continue;
      }
      Begin(game);
    }
  }
}

// lastState_ and started_ are reset before the task is made, so the "fetching" line and the
// give-up timer belong to this game.
void CShareRepairer::Begin(const Game& game) {
  current_ = game;
  lastState_ = 0;
  started_ = std::chrono::steady_clock::now();
  std::printf("repair of game %u (%s): checking every block\n", game.id, game.dir.c_str());
  std::fflush(stdout);
  handle_ = P2PNewTask(game.url.c_str(), game.dir.c_str(), kFullCheckMode);
  // With handle_ null, Finish skips P2PDelete and shares the game again from its folder.
  if (!handle_) Finish(false, "the engine did not start the check");
}

void CShareRepairer::Poll() {
  const uint32_t state = P2PGetStatus(handle_);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Printed once, on the change into the downloading state, not on every poll.
  if (state != lastState_ && state == TOVREK_TASK_DOWNLOAD_ING) {
    std::printf("repair of game %u: fetching bad blocks from the swarm\n", current_.id);
    std::fflush(stdout);
  }
  lastState_ = state;
  switch (state) {
    case TOVREK_TASK_DOWNLOAD_ED:
      Finish(true, nullptr);
      return;
    case TOVREK_TASK_ERROR:
    case TOVREK_TASK_DELETE:
    case TOVREK_TASK_INVALIDATED:
    case TOVREK_TASK_UNKNOWN:
      Finish(false, "the check or the download failed (--trace shows why)");
      return;
    default:
      // Any other state is still running, and it is given up once more than kGiveUpSeconds (3600)
      // have passed since Begin.
      if (seconds > kGiveUpSeconds) Finish(false, "not finished within an hour");
      return;
  }
}

void CShareRepairer::Finish(bool ok, const char* why) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // The task (finished or not) goes back to sharing with its files; a game the engine no
  // longer holds in a task is shared again from its folder.
  bool shared = handle_ && P2PDelete(handle_, false);
  handle_ = nullptr;
  // P2PAddShareFile is tried whenever P2PDelete did not report success or the repair failed. Its
  // result of 0 is what counts as shared then.
  if (!shared || !ok) shared = P2PAddShareFile(current_.url.c_str(), current_.dir.c_str()) == 0;
  if (ok) {
    std::printf("game %u repaired in %.1f s; %s\n", current_.id, seconds,
                shared ? "shared again" : "but it could not be shared again");
  } else {
    std::printf("repair of game %u failed: %s; %s\n", current_.id, why,
                shared ? "the game is shared as it is" : "the game is not shared");
  }
  std::fflush(stdout);
}

}  // namespace tovrek::cli
