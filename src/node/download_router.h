#pragma once
// IDownloadRouter: what the node needs from the download manager, which lives in a layer
// above it and is plugged in by the library when it creates the node. Without one the node
// has no download tasks: game packets go to the node task (and are reported there as
// unprocessed), name servers cannot be set, and nothing counts as a running download.
//
// Threads: FindTaskForGame and FindTaskForSeedName run on the transmitter's loop thread for
// every received game packet and seed download. They must answer without blocking: from a
// small lock of the router's own that guards only the game-hash index (held for the lookup
// alone), or from a map the manager publishes whole, never under the manager's lock, which
// a manager operation may hold across disk work. ForEachTask runs on the node task, never
// on the loop thread; RunningDownloads on the timer thread; AddNameServer and Stop on host
// threads. No method calls back into the node while it holds a lock.

#include <cstdint>

#include "buffer/ring_buffer.h"
#include "runtime/inet_addr.h"

class IDownloadRouter {
 public:
  virtual ~IDownloadRouter() = default;

  // The task id of the download task of the game, 0 when there is none. *finished is set
  // when that task has finished downloading (its packets are then dropped). Loop thread:
  // see above.
  virtual uint32_t FindTaskForGame(const uint8_t gameHash[20], bool* finished) = 0;
  // The task id of the download task for a seed file name ("<id>-<hash>"), 0 when none.
  // Loop thread: see above.
  virtual uint32_t FindTaskForSeedName(const char* seedName) = 0;
  // Calls fn(taskId, ctx) for every download task (node task only).
  virtual void ForEachTask(void (*fn)(uint32_t taskId, void* ctx), void* ctx) = 0;
  // Download tasks currently downloading (the speed limiter scales by it).
  virtual uint32_t RunningDownloads() = 0;
  // Adds a name server to ask for seeds. 0, or -1.
  virtual int AddNameServer(const CInetAddr& server) = 0;
  // Stops every task; the node calls it during shutdown before it lets go of the router.
  virtual void Stop() = 0;
  // Removes the game's task when it has finished downloading, so the game can be shared
  // instead; false when there is no finished task of it. Share task only.
  virtual bool ReleaseFinishedTask(const uint8_t /*gameHash*/[20]) { return false; }
};
