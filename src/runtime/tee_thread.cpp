/*
 * Starts threads that report their kernel id and their end into a State shared by the handle and
 * the thread, guarded by the State's own mutex and condition variable. Join waits on that State,
 * with or without a bound, before joining, and the destructor joins only an ended thread and
 * detaches any other. TaskCreate hands out a raw handle that the caller owns until
 * tee_thread_close deletes it.
 */
#include "runtime/tee_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "runtime/console_sink.h"

void tee_thread_set_name(const char* name) {
  if (!name || !*name) return;
  // The kernel refuses names of 16 bytes or more rather than cutting them.
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

std::unique_ptr<TeeThread> TeeThread::Start(std::function<void()> fn, const char* name) {
  std::unique_ptr<TeeThread> t(new TeeThread());
  t->state_ = std::make_shared<State>();
  std::shared_ptr<State> state = t->state_;
  std::string threadName = name ? name : "";
  try {
    // The lambda holds its own copy of the State pointer, so the State outlives a handle that is
    // destroyed while the thread runs.
    t->thread_ = std::thread([state, fn = std::move(fn), threadName]() mutable {
      tee_thread_set_name(threadName.c_str());
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // os_thread_id waits for tid to become non-zero, so it is set under the mutex and
        // announced before fn runs.
        state->tid = static_cast<pid_t>(syscall(SYS_gettid));
      }
      state->cv.notify_all();
      fn();
      fn = nullptr;  // release what the function captured before the thread counts as ended
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ended = true;
      }
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  t->id_ = t->thread_.get_id();
  return t;
}

TeeThread::~TeeThread() {
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (!thread_.joinable()) return;
  // A thread cannot join itself, and joining a running thread would block here, so both cases are
  // detached.
  if (!is_current() && ended()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool TeeThread::Join(int32_t timeout_ms) {
  // Waiting for the calling thread's own end would never finish.
  if (is_current()) return false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto done = [this] { return state_->ended; };
    if (timeout_ms < 0) {
      state_->cv.wait(lock, done);
    } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) {
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(join_mutex_);
  // ended is set just before the lambda returns, so this join waits only for the thread to exit.
  if (thread_.joinable()) thread_.join();
  return true;
}

bool TeeThread::ended() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ended;
}

pid_t TeeThread::os_thread_id() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->cv.wait(lock, [this] { return state_->tid != 0; });
  return state_->tid;
}

TeeThread* TaskCreate(uint32_t /*stack_hint*/, TeeThreadEntry entry, void* arg) {
  if (!entry) return nullptr;
  std::unique_ptr<TeeThread> t = TeeThread::Start([entry, arg] { entry(arg); });
  if (!t) return nullptr;
  TEE_CONSOLE("Thread=================================================================\n");
  return t.release();
}

int tee_thread_join(TeeThread* thread, int32_t timeout_ms) {
  return thread && thread->Join(timeout_ms) ? 0 : -1;
}

int tee_thread_kill(TeeThread* thread) { return thread ? 0 : -1; }

// Deleting the handle runs the destructor; a null handle deletes nothing.
void tee_thread_close(TeeThread* thread) { std::unique_ptr<TeeThread> owned(thread); }
