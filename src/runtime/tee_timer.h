#pragma once
// The timer service: one timer thread counts ticks of a fixed period (200 ms in the
// engine) and, when a timer expires, posts a TEE_EVENT_TIMER message carrying a snapshot
// of the timer record to the task that started it, or calls the callback on the timer
// thread for a timer without owner task. Resolution is one tick: intervals are cut to
// whole ticks, at least one.
//
// An expiry travels as a snapshot that names its timer by {id, generation}. Deleting,
// restarting or re-timing a timer moves it to a new generation at once, and the task loop
// drops a queued expiry whose timer is gone or of another generation before the body sees
// it (tee_timer_expiry_is_current), so a deleted or restarted timer never fires late and
// never calls into an object that went away with it.
//
// These functions drive the process-wide service (a CTimerService, runtime/timer_service.h,
// which tests may also instantiate on their own with manual ticks). The timer list is
// owned by the timer thread; start, delete, restart and interval changes travel to it as
// commands, pause and resume take effect at once under the service lock. Any thread may
// call them.

#include <sys/types.h>

#include <cstdint>

#include "runtime/tee_list.h"
#include "runtime/tee_msg.h"

struct TeeTimer;
// Called as callback(timer, param): on the owner task's thread with the snapshot, or on the
// timer thread for timers without owner (keep those short).
using TeeTimerCallback = int (*)(TeeTimer* timer, void* param);

constexpr uint32_t TEE_TIMER_PAUSED = 0x1;
constexpr uint32_t TEE_TIMER_DEFAULT_PERIOD_MS = 200;

// The timer record; the handle returned by tee_start_timer. Trivially copyable, so a
// snapshot travels in the payload of the TEE_EVENT_TIMER message (with its list links
// cleared: they point into the timer thread's list).
struct TeeTimer : TeeListNode {
  int32_t kind;        // 0 one-shot (count 1), 1 endless (count -1), 2 counted
  int32_t remaining;   // ticks after the expiry of the timer before it in the list
  uint32_t interval;   // reload value in ticks
  int32_t count;       // expiries requested
  int32_t fired;       // expiries so far
  uint32_t flags;      // TEE_TIMER_PAUSED
  uint32_t task_id;    // owner task; 0 = the callback runs on the timer thread
  TeeTimerCallback callback;
  void* param;
  uint32_t id;          // unique in the process, never reused; 0 only in hand-made records
  uint32_t generation;  // changes on delete, restart and interval change
  bool in_list;        // timer-service bookkeeping
  char name[47];       // private copy, cut to fit
};

// 0; -1 when already initialised (or shut down) or when the threads cannot be started.
int tee_init_timer(uint32_t period_ms);
int tee_deinit_timer();
// Initialises the service with 200 ms when nobody did. owner_task 0 means the calling
// thread's task. None when the service was shut down or the command cannot be posted.
TeeTimer* tee_start_timer(uint32_t ms, int32_t count, TeeTimerCallback callback, void* param, const char* name,
                          uint32_t owner_task);
// Stops deliveries at once (clears param, marks paused), then frees the timer on the timer
// thread. A handle that is no longer a live timer is reported and ignored. -1 without handle.
int tee_delete_timer(TeeTimer* timer);
int tee_restart_timer(TeeTimer* timer);
int tee_pause_timer(TeeTimer* timer);
int tee_resume_timer(TeeTimer* timer);
int tee_set_timer_interval(TeeTimer* timer, uint32_t ms);
void tee_timer_list_print();
// For a TEE_EVENT_TIMER message: false when the expiry it carries is stale (its timer was
// deleted, restarted or re-timed since, or its service was stopped). Any other message,
// and a timer message not made by a timer service (id 0), is current. Task loops call it
// on their own thread right before handing the message to the body.
bool tee_timer_expiry_is_current(const TeeMsg* msg);
// True while the timer thread runs; gives its handle and kernel thread id.
bool tee_timer_thread_info(const void** handle, pid_t* tid);
