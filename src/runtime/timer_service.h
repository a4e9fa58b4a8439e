#pragma once
// CTimerService: timers on a delta list driven by ticks. Each timer's `remaining` counts
// ticks after the expiry of the timer before it, so a tick decrements only the first
// timer. The list is changed only on the timer thread, which handles one queue of
// commands and ticks in order; pause and resume flip a flag under the service lock.
//
// Tick sources. Init(period, kPeriodic) starts a tick thread that sleeps to absolute
// deadlines on the monotonic clock (deadline += period, so ticks do not drift). Init(period,
// kManual) starts no tick thread: a test calls Tick(n), which posts n ticks and returns once
// the timer thread has handled them and every command posted before them. Sync() waits
// for the commands alone. Both make timer behaviour testable without waiting on real time.
//
// The process-wide instance behind tee_start_timer and friends lives for the whole
// process; tests create their own. An instance may be stopped and started again any number
// of times: Deinit frees the timers still listed (their handles die with them, and expiries
// of theirs still queued to tasks are dropped at delivery); Init starts afresh. Only a timer
// thread that did not end within the join bound (stuck in a callback) keeps the instance
// from starting again.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "runtime/tee_msg_q.h"
#include "runtime/tee_thread.h"
#include "runtime/tee_timer.h"
#include "runtime/thread_annotations.h"

class CTimerService {
 public:
  enum class TickSource { kPeriodic, kManual };

  CTimerService();
  ~CTimerService();
  CTimerService(const CTimerService&) = delete;
  CTimerService& operator=(const CTimerService&) = delete;

  int Init(uint32_t period_ms, TickSource source = TickSource::kPeriodic);
  int Deinit();
  TeeTimer* Start(uint32_t ms, int32_t count, TeeTimerCallback callback, void* param, const char* name,
                  uint32_t owner_task);
  int Delete(TeeTimer* timer);
  int Restart(TeeTimer* timer);
  int Pause(TeeTimer* timer);
  int Resume(TeeTimer* timer);
  int SetInterval(TeeTimer* timer, uint32_t ms);
  void PrintList();

  // Test hooks (see above). 0, or -1 when the service is not running or the timer thread
  // did not catch up within 5 s.
  int Tick(uint32_t ticks = 1);
  int Sync();
  // Ticks until the timer's next expiry (the sum of the deltas up to it), -1 when it is
  // not in the list. Call after Sync.
  int32_t TicksUntil(TeeTimer* timer);
  int32_t list_count();
  int32_t paused_count();

  // 0 not initialised, 1 running, -1 shut down.
  int status() const { return status_.load(); }
  uint32_t period_ms() const { return period_ms_.load(); }
  bool thread_info(const void** handle, pid_t* tid);

 private:
  struct Command {
    int32_t code;
    uint32_t ms;
    TeeTimer* timer;
  };

  int DeinitLocked() REQUIRES(init_mutex_);
  int Post(const Command* cmd) EXCLUDES(post_mutex_);  // null = one tick
  void TimerThread();
  void TickThread();
  void Handle(const TeeMsg* msg, tovrek::MutexUniqueLock& lock) REQUIRES(mutex_);
  void OneTick(tovrek::MutexUniqueLock& lock) REQUIRES(mutex_);
  // true when the expiry was queued to the timer's task (false: called directly, or dropped).
  bool Deliver(TeeTimer* timer, tovrek::MutexUniqueLock& lock) REQUIRES(mutex_);
  void FreeRetiredFinals() REQUIRES(mutex_);
  void Insert(TeeTimer* timer) REQUIRES(mutex_);
  void Unlink(TeeTimer* timer) REQUIRES(mutex_);
  void Free(TeeTimer* timer) REQUIRES(mutex_);
  void FreeAll() REQUIRES(mutex_);
  bool IsLive(TeeTimer* timer) const REQUIRES(mutex_) { return live_.count(timer) != 0; }
  void SetPaused(TeeTimer* timer, bool paused) REQUIRES(mutex_);
  // Makes expiries of the timer that are already on their way stale.
  void NewGeneration(TeeTimer* timer) REQUIRES(mutex_);
  void PrintListLocked() REQUIRES(mutex_);

  tovrek::Mutex init_mutex_;  // serialises Init and Deinit
  std::atomic<int> status_{0};
  std::atomic<pid_t> timer_tid_{0};
  std::atomic<uint32_t> period_ms_{100};
  std::atomic<bool> deinitialising_{false};
  bool stuck_ GUARDED_BY(init_mutex_) = false;  // a timer thread outlived its Deinit

  tovrek::Mutex mutex_;                                // guards everything below except the threads
  TeeList list_ GUARDED_BY(mutex_){};                  // the delta list
  int32_t paused_in_list_ GUARDED_BY(mutex_) = 0;      // paused timers that are in the list
  std::unordered_set<TeeTimer*> live_ GUARDED_BY(mutex_);  // every allocated, not yet freed timer
  // Expired timers whose last expiry still waits in their task's queue.
  std::vector<TeeTimer*> finals_ GUARDED_BY(mutex_);
  uint64_t handled_ GUARDED_BY(mutex_) = 0;            // queue entries handled by the timer thread
  std::condition_variable handled_cv_;

  tovrek::Mutex post_mutex_;                    // keeps sequence numbers in queue order
  uint64_t posted_ GUARDED_BY(post_mutex_) = 0;

  // One queue for the life of the object: a caller racing a Deinit may still be about to
  // send to it, so it is interrupted and reopened, never replaced.
  TeeMsgQ queue_;
  std::unique_ptr<TeeThread> timer_thread_ GUARDED_BY(init_mutex_);
  std::unique_ptr<TeeThread> tick_thread_ GUARDED_BY(init_mutex_);
  tovrek::Mutex tick_mutex_;
  std::condition_variable tick_cv_;
  bool tick_stop_ GUARDED_BY(tick_mutex_) = false;
};

// The process-wide service used by the tee_ timer functions.
CTimerService& tee_timer_service();
