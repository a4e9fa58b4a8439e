// Mutex, semaphore and memory helpers of the runtime.
#include <chrono>
#include <cstdlib>
#include <memory>

#include "runtime/tee_atomic.h"
#include "runtime/tee_mutex.h"
#include "runtime/tee_semaphore.h"
#include "runtime/tee_task.h"

// Returns zero-filled memory; a size of 0 gives null instead of an allocation.
void* tee_get_mem(size_t size) { return size ? calloc(1, size) : nullptr; }

void tee_free_mem(void* p) { free(p); }

void TeeMutex::Lock() {
  mutex_.lock();
  // depth_ counts nested holds, and only the Lock that raises it from 0 records the caller's task
  // id (0 on a thread that is no task).
  if (depth_++ == 0) owner_.store(tee_task_current_id(), std::memory_order_relaxed);
}

void TeeMutex::Unlock() {
  // The owner is cleared while the mutex is still held, so it cannot overwrite the id stored by
  // the next thread that locks it.
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

TeeMutex* tee_mutex_init(int kind) {
  auto m = std::make_unique<TeeMutex>();
  // TEE_MUTEX_EMPTY returns the mutex already locked by the creating thread.
  if (kind == TEE_MUTEX_EMPTY) m->Lock();
  return m.release();
}

int tee_mutex_lock(TeeMutex* m) {
  if (!m) return -1;
  m->Lock();
  return 0;
}

int tee_mutex_unlock(TeeMutex* m) {
  if (!m) return -1;
  m->Unlock();
  return 0;
}

int tee_mutex_destroy(TeeMutex* m) {
  // The unique_ptr deletes m; a null m deletes nothing and reports -1.
  std::unique_ptr<TeeMutex> owned(m);
  return m ? 0 : -1;
}

TeeSemaphore::TeeSemaphore(int32_t initial, int32_t maximum) : count_(initial), maximum_(maximum) {}

int TeeSemaphore::Give() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A give at the maximum fails instead of raising the count past it.
    if (count_ >= maximum_) return -1;
    ++count_;
  }
  cv_.notify_one();
  return 0;
}

int TeeSemaphore::Take(int32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return count_ > 0; };
  // A negative timeout waits without limit; the predicate form rechecks count_ after spurious
  // wake-ups.
  if (timeout_ms < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return TEE_WAIT_TIMEOUT;
  }
  --count_;
  return 0;
}

int32_t TeeSemaphore::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

TeeSemaphore* tee_sem_create(int32_t initial) {
  if (initial < 0) return nullptr;
  // An initial value of 0 gives an unbounded semaphore (maximum 2147483647); an initial value of 3
  // caps it at 3.
  return std::make_unique<TeeSemaphore>(initial, initial == 0 ? 2147483647 : initial).release();
}

int tee_sem_give(TeeSemaphore* s) { return s ? s->Give() : -1; }

int tee_sem_take(TeeSemaphore* s, int32_t timeout_ms) { return s ? s->Take(timeout_ms) : -1; }

int tee_sem_delete(TeeSemaphore* s) {
  std::unique_ptr<TeeSemaphore> owned(s);
  return s ? 0 : -1;
}
