#pragma once
// TeeSemaphore: a counting semaphore with a maximum and timed waits. Any thread may give
// or take; whoever creates it owns it. Timeouts run on real time.

#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr int TEE_WAIT_TIMEOUT = 258;

class TeeSemaphore {
 public:
  TeeSemaphore(int32_t initial, int32_t maximum);
  TeeSemaphore(const TeeSemaphore&) = delete;
  TeeSemaphore& operator=(const TeeSemaphore&) = delete;

  // Adds one; -1 when the count is already at its maximum.
  int Give();
  // 0 when taken, TEE_WAIT_TIMEOUT when timeout_ms passed first (negative: wait forever).
  int Take(int32_t timeout_ms);
  int32_t count();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int32_t count_;  // guarded by mutex_
  const int32_t maximum_;
};

// An initial count of 0 gets the maximum 2147483647, otherwise the maximum is the initial
// count. Released by tee_sem_delete.
TeeSemaphore* tee_sem_create(int32_t initial);
int tee_sem_give(TeeSemaphore* s);
// 0 when taken, 258 on timeout, -1 without semaphore.
int tee_sem_take(TeeSemaphore* s, int32_t timeout_ms);
int tee_sem_delete(TeeSemaphore* s);
