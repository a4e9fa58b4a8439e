#pragma once
// ITaskBuffer: what a download task needs from its game's buffer manager. The engine
// plugs in the game buffer manager (game_buffer_adapter.h); tests give a small fake, so the
// task's thread, timers, seed requests and joins are tested without disk work.
//
// Threads: called only on the owning task's thread, except CancelCheck (any thread).
// Owned by the task; the task outlives it.

#include <cstddef>
#include <cstdint>

class GameBufferManager;

class ITaskBuffer {
 public:
  virtual ~ITaskBuffer() = default;

  // Restores the save directory at task start (may set the task's status to WAIT or
  // CALC_HASH while it runs). 0 or -1.
  virtual int RestoreState() = 0;
  // Every buffer-maintenance period: asks for the seed while there is none; returns
  // TEE_TASK_EXIT_CODE when the task must stop (game complete, or disk full).
  virtual int Maintain() = 0;
  // A seed whose game id and hash the task has already checked. 0 or -1.
  virtual int ProcessGameSeed(const uint8_t* bytes, size_t len) = 0;
  virtual int SaveState() = 0;
  virtual bool HasSeed() const = 0;
  virtual bool IsFinished() const = 0;
  virtual bool IsDiskFull() const = 0;
  virtual uint64_t GetFinishedSize() const = 0;
  virtual uint64_t GetTotalSize() const = 0;
  // Average speeds in bytes per second.
  virtual uint32_t AvgDownSpeed() const = 0;
  virtual uint32_t AvgUpSpeed() const = 0;
  // Stops a running sanity check early (any thread).
  virtual void CancelCheck() = 0;
  // The game buffer manager behind it, for the swarm pieces (data path, scheduler); null
  // for a stand-in without one.
  virtual GameBufferManager* Game() { return nullptr; }
};
