#pragma once
// CDiskPool: the engine life's disk threads. Block reads for serving partners and the hash
// check and write of a downloaded block run here instead of on the task that serves the
// network, so one slow disk (or one game folder on a dying drive) holds up only the work
// of that game, never every share of the node.
//
// Work is queued per key (one key per game): the jobs of a key run one at a time, in the
// order they were queued, so two writes of one game never race each other (the first
// write into a missing file creates it at its full length); jobs of different keys run
// side by side on the pool's threads. Each key's queue is bounded in jobs and in bytes, so
// a stuck disk costs a bounded amount of memory: Submit refuses what does not fit, and the
// caller treats a refusal like a lost packet (a read is asked for again, a downloaded
// block is fetched again).
//
// A job's Run happens on a disk thread. Its Done goes back to the task that queued it as a
// TEE_EVENT_DISK_DONE message; that task's body hands the message to Deliver, which calls
// Done on the task's own thread. When that task is gone the job is freed on the disk
// thread without Done, so Done may rely on the task's objects being alive only after
// checking a liveness token of its own (the task may have dropped the game meanwhile).
//
// Threads: Submit and Deliver from any thread; Start and Stop from the owner. Owned by the
// engine context of the life; its threads are entered in the life's thread ledger.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "runtime/tee_msg.h"
#include "runtime/tee_thread.h"
#include "runtime/thread_annotations.h"

class CThreadLedger;

// Event of the message that carries a finished job back to its task.
constexpr uint32_t TEE_EVENT_DISK_DONE = 0xFAFD;

class CDiskJob {
 public:
  virtual ~CDiskJob() = default;
  // The disk work itself, on a disk thread.
  virtual void Run() = 0;
  // The result, on the thread of the task that queued the job.
  virtual void Done() = 0;

  // Task that gets Done. 0 for a thread that is no task: its results wait in the pool
  // until that thread collects them with RunFinished.
  uint32_t ownerTask = 0;
  // Memory the job holds while queued, for the pool's bound.
  uint64_t bytes = 0;
  // False for work whose outcome nobody waits for: the job is freed after Run.
  bool resultWanted = true;
};

class CDiskPool {
 public:
  // A key's queue holds at most this many jobs and bytes.
  static constexpr size_t kMaxJobsPerKey = 64;
  static constexpr uint64_t kMaxBytesPerKey = uint64_t{64} << 20;
  // How long a disk thread retries handing a result to a task whose queue is full.
  static constexpr uint32_t kDeliverRetryMs = 5000;

  CDiskPool() = default;
  ~CDiskPool();
  CDiskPool(const CDiskPool&) = delete;
  CDiskPool& operator=(const CDiskPool&) = delete;

  // The number of threads the machine calls for: its cores, at least 2, at most 4.
  static uint32_t DefaultThreads();

  // Starts `threads` threads named disk-0, disk-1, ... (0: none; Submit then refuses).
  // 0, or -1 when a thread could not be started (those started keep running).
  int Start(uint32_t threads, CThreadLedger* ledger);
  // Lets queued jobs finish for at most waitMs, then drops what is left (freed without
  // Done) and joins. True when every thread ended.
  bool Stop(uint32_t waitMs);
  bool Running() const;

  // Queues `job` behind the other jobs of `key`. False (the job is returned unchanged to
  // the caller's ownership through `job`) when the pool does not run or the key's queue
  // is full.
  bool Submit(uint64_t key, std::unique_ptr<CDiskJob>& job);

  // Called by a task body for a TEE_EVENT_DISK_DONE message: runs the job's Done and frees
  // the job. The message itself stays the caller's to free.
  static void Deliver(TeeMsg* msg);
  // Frees the job of a TEE_EVENT_DISK_DONE message without its Done (a task that stops
  // releases its queue); nothing for other messages or one already delivered.
  static void Discard(TeeMsg* msg);

  // For threads that are no task (tests driving a game by hand): runs Done for the jobs
  // they queued that have finished, waiting at most waitMs for the first. Jobs run.
  size_t RunFinished(uint32_t waitMs);

  // Jobs refused because a key's queue was full, since Start.
  uint64_t Refused() const;

 private:
  struct Strand {
    std::deque<std::unique_ptr<CDiskJob>> jobs;
    uint64_t bytes = 0;
    bool running = false;  // a thread runs its front job
  };
  void Work();
  // Hands a finished job to its task; frees it when that cannot be done.
  void Finish(std::unique_ptr<CDiskJob> job);

  mutable tovrek::Mutex m_Mutex;
  std::condition_variable m_Wake;
  std::map<uint64_t, Strand> m_Strands GUARDED_BY(m_Mutex);
  // Keys with jobs and no thread on them, in the order they became ready.
  std::deque<uint64_t> m_Ready GUARDED_BY(m_Mutex);
  // Finished jobs of threads that are no task, oldest first (bounded: the oldest go).
  static constexpr size_t kMaxUnowned = 1024;
  std::deque<std::unique_ptr<CDiskJob>> m_Unowned GUARDED_BY(m_Mutex);
  std::condition_variable m_UnownedReady;
  bool m_bStopping GUARDED_BY(m_Mutex) = false;
  bool m_bRunning GUARDED_BY(m_Mutex) = false;
  uint64_t m_nRefused GUARDED_BY(m_Mutex) = 0;
  std::vector<std::unique_ptr<TeeThread>> m_Threads;
};
