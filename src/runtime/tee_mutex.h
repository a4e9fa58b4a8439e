#pragma once
// TeeMutex: a recursive lock that remembers which task holds it (for diagnostics). Any
// thread may use it; whoever creates it owns it. TeeMutexLock is the scoped form.

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr int TEE_MUTEX_FULL = 0;   // created free
constexpr int TEE_MUTEX_EMPTY = 1;  // created held by the creating thread

class TeeMutex {
 public:
  TeeMutex() = default;
  TeeMutex(const TeeMutex&) = delete;
  TeeMutex& operator=(const TeeMutex&) = delete;

  void Lock();
  void Unlock();
  // Task id of the holder, 0 when free or held by a thread that is no task.
  uint32_t owner_task() const { return owner_.load(std::memory_order_relaxed); }

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;  // guarded by mutex_
  std::atomic<uint32_t> owner_{0};
};

class TeeMutexLock {
 public:
  explicit TeeMutexLock(TeeMutex* m) : m_(m) {
    if (m_) m_->Lock();
  }
  ~TeeMutexLock() {
    if (m_) m_->Unlock();
  }
  TeeMutexLock(const TeeMutexLock&) = delete;
  TeeMutexLock& operator=(const TeeMutexLock&) = delete;

 private:
  TeeMutex* m_;
};

// C-style handle API; the handle is released by tee_mutex_destroy.
TeeMutex* tee_mutex_init(int kind);
int tee_mutex_lock(TeeMutex* m);
int tee_mutex_unlock(TeeMutex* m);
int tee_mutex_destroy(TeeMutex* m);
