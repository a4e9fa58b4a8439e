/*
 * Watches threads through their shared end states and drops an entry once its thread reports its
 * end. Each sweep moves the dropped entries into a vector that the caller destroys only after the
 * ledger lock is released.
 */
#include "runtime/thread_ledger.h"

#include <chrono>

bool CThreadLedger::Ended(const Entry& e) {
  // The thread sets ended under this same mutex.
  std::lock_guard<std::mutex> lock(e.end->mutex);
  return e.end->ended;
}

std::vector<CThreadLedger::Entry> CThreadLedger::SweepLocked() {
  std::vector<Entry> gone;
  for (auto it = m_Entries.begin(); it != m_Entries.end();) {
    if (Ended(*it)) {
      gone.push_back(std::move(*it));
      it = m_Entries.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

void CThreadLedger::Add(const std::string& name, std::shared_ptr<TeeThread::State> end, std::shared_ptr<void> keep) {
  if (!end) return;
  // Declared before the lock, so it is destroyed after the lock is released, and any keep object
  // it frees is freed outside it.
  std::vector<Entry> gone;
  tovrek::MutexLock lock(&m_Mutex);
  gone = SweepLocked();
  m_Entries.push_back(Entry{name, std::move(end), std::move(keep)});
}

bool CThreadLedger::WaitAll(uint32_t waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The end states are copied under the lock and waited on outside it, so Add from other threads
  // is not blocked; every wait shares one deadline, so the whole call lasts about waitMs at most.
  std::vector<std::shared_ptr<TeeThread::State>> ends;
  {
    tovrek::MutexLock lock(&m_Mutex);
    for (const Entry& e : m_Entries) ends.push_back(e.end);
  }
  bool all = true;
  for (const auto& end : ends) {  // bounded: one wait per thread, all within one deadline
    std::unique_lock<std::mutex> lock(end->mutex);
    if (!end->cv.wait_until(lock, deadline, [&] { return end->ended; })) all = false;
  }
  std::vector<Entry> gone;
  {
    tovrek::MutexLock lock(&m_Mutex);
    gone = SweepLocked();
    // The result comes from the list after the sweep, so a thread added during the waits also
    // counts as running.
    all = m_Entries.empty();
  }
  return all;
}

std::vector<std::string> CThreadLedger::Running() {
  std::vector<std::string> names;
  std::vector<Entry> gone;
  tovrek::MutexLock lock(&m_Mutex);
  gone = SweepLocked();
  for (const Entry& e : m_Entries) names.push_back(e.name);
  return names;
}
