#pragma once
// Lock annotations checked by clang's -Wthread-safety (the "tsa" build preset), and a plain
// mutex that carries them: libstdc++'s std::mutex has no annotations, so a field guarded by
// one cannot be checked. Under other compilers the macros are empty.
//
// Use: `tovrek::Mutex mutex_;  int count_ GUARDED_BY(mutex_);` and
// `tovrek::MutexLock lock(&mutex_);` (or `std::lock_guard`/`std::unique_lock` on it, which
// the analysis also understands through the scoped-capability wrappers below).

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TEE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TEE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TEE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TEE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TEE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TEE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TEE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TEE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TEE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TEE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TEE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TEE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TEE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TEE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tovrek {

// A non-recursive mutex the analysis knows about. Meets the Lockable requirements, so
// std::condition_variable_any and std::unique_lock work with it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the caller holds it (for code reached only with the lock held).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // For condition variables that need the native type.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Scoped lock of a Mutex.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* m) ACQUIRE(m) : m_(m) { m_->lock(); }
  ~MutexLock() RELEASE() { m_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* m_;
};

// Scoped lock that a condition variable can wait on (unlocks and relocks inside the wait,
// which the analysis cannot see and need not: the lock is held again on return).
class SCOPED_CAPABILITY MutexUniqueLock {
 public:
  explicit MutexUniqueLock(Mutex* m) ACQUIRE(m) : lock_(m->native()) {}
  ~MutexUniqueLock() RELEASE() {}
  MutexUniqueLock(const MutexUniqueLock&) = delete;
  MutexUniqueLock& operator=(const MutexUniqueLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tovrek
