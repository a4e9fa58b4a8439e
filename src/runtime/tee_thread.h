#pragma once
// TeeThread: an OS thread with a bounded join. Created by TeeThread::Start (or TaskCreate);
// the creator owns the handle. Join may be called from any thread and waits at most the
// given time. A thread cannot be killed here: releasing the handle of a thread that still
// runs detaches it and it ends by itself; forced stops of tasks are cooperative
// (runtime/tee_task.h).

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TeeThread {
 public:
  // Starts fn on a new thread; none when the system refuses a thread. `name` (may be null)
  // is what `top -H`, /proc and a debugger show for it; the system keeps its first 15
  // characters.
  static std::unique_ptr<TeeThread> Start(std::function<void()> fn, const char* name = nullptr);
  // Joins a thread that has ended; detaches one that still runs (or is the calling thread).
  ~TeeThread();
  TeeThread(const TeeThread&) = delete;
  TeeThread& operator=(const TeeThread&) = delete;

  // True when the thread ended within timeout_ms (negative: wait without limit).
  bool Join(int32_t timeout_ms);
  bool ended();
  bool is_current() const { return std::this_thread::get_id() == id_; }
  // The kernel thread id, known once the thread has started.
  pid_t os_thread_id();

  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    pid_t tid = 0;
  };
  // The thread's end state, shared with the thread itself: it stays valid after the handle
  // is gone (a detached thread still reports its end through it).
  std::shared_ptr<State> EndState() const { return state_; }

 private:
  TeeThread() = default;

  std::mutex join_mutex_;  // serialises join/detach of thread_
  std::thread thread_;
  std::thread::id id_;
  std::shared_ptr<State> state_;
};

using TeeThreadEntry = void (*)(void* arg);

// Names the calling thread (first 15 characters) for `top -H`, /proc and debuggers.
void tee_thread_set_name(const char* name);

// Starts entry(arg) on a new thread and prints the thread banner. The stack size hint is
// not used (threads get the system's default stack). Release with tee_thread_close.
TeeThread* TaskCreate(uint32_t stack_hint, TeeThreadEntry entry, void* arg);
// 0 when the thread ended within timeout_ms (negative: no limit), -1 otherwise.
int tee_thread_join(TeeThread* thread, int32_t timeout_ms);
// There is no forced termination on this platform: the thread is detached and left to end
// by itself. The handle stays valid until tee_thread_close.
int tee_thread_kill(TeeThread* thread);
// Releases the handle (joining a thread that has ended, detaching one that has not).
void tee_thread_close(TeeThread* thread);
