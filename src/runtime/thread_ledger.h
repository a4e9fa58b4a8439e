#pragma once
// CThreadLedger: the list of every thread one engine life started, so that the life can
// wait for all of them when it ends and tell which one overran. A thread is entered with
// its name and its end state (TeeThread::EndState); the ledger never joins or detaches it,
// it only watches. An entry may also hold what the thread uses (`keep`): a thread that
// outlived its owner's stop keeps that object alive through the ledger until it ends, so
// nothing is freed under it.
//
// Entries of threads that ended are dropped at the next Add or WaitAll.
//
// Threads: every member may be called from any thread. Owned by the engine context of the
// life (node/engine_context.h), which outlives every thread it lists, or, when a thread
// overran, is itself kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tee_thread.h"
#include "runtime/thread_annotations.h"

class CThreadLedger {
 public:
  CThreadLedger() = default;
  CThreadLedger(const CThreadLedger&) = delete;
  CThreadLedger& operator=(const CThreadLedger&) = delete;

  // Watches the thread behind `end` under `name`. Null `end` is ignored.
  void Add(const std::string& name, std::shared_ptr<TeeThread::State> end, std::shared_ptr<void> keep = nullptr);
  void Add(const std::string& name, const TeeThread& thread, std::shared_ptr<void> keep = nullptr) {
    Add(name, thread.EndState(), std::move(keep));
  }
  // Holds `keep` until the thread behind `end` has ended (the entry's name is `name`).
  // Used when an owner lets go of an object whose thread did not end within its bound.
  void KeepUntilEnded(const std::string& name, std::shared_ptr<TeeThread::State> end, std::shared_ptr<void> keep) {
    Add(name, std::move(end), std::move(keep));
  }

  // Waits at most waitMs for every listed thread to end. True when none runs any more.
  bool WaitAll(uint32_t waitMs);
  // Names of the listed threads that still run.
  std::vector<std::string> Running();

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<TeeThread::State> end;
    std::shared_ptr<void> keep;
  };
  static bool Ended(const Entry& e);
  // Drops the entries of ended threads; the caller releases what they kept outside the lock.
  std::vector<Entry> SweepLocked() REQUIRES(m_Mutex);

  tovrek::Mutex m_Mutex;
  std::vector<Entry> m_Entries GUARDED_BY(m_Mutex);
};
