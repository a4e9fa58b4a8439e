#pragma once
// IHostTask: a download task as the host's exports see it. The download manager registers
// each task it creates in the engine's CTaskHandleTable and hands the host the handle the
// table gives back; the exports find the task through the table, never by dereferencing
// what the host passed.
//
// Threads: called on host threads; the implementation posts to its task or reads values
// the task publishes. Owned jointly by the download manager and, for the length of one
// export call, by the export (shared ownership through the table).

#include <cstdint>

class IHostTask {
 public:
  virtual ~IHostTask() = default;

  virtual bool Start() = 0;
  virtual bool Pause() = 0;
  // The task state (1 to 9).
  virtual uint8_t Status() = 0;
  // Download speed in bytes per second; 0 while paused.
  virtual uint32_t Speed() = 0;
  // Playable bytes, at most the game's total size.
  virtual uint64_t Capability() = 0;
  // Total size of the game; 0 while the seed is not loaded.
  virtual uint64_t FileSize() = 0;
  // The task's name; valid as long as the task object exists.
  virtual const char* FileName() = 0;
};
