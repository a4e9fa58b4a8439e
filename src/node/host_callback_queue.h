#pragma once
// CHostCallbackQueue: the one thread ("callbacks") on which the engine calls the host's
// callback. Every component hands its deliveries here instead of calling the host itself,
// so that:
//   - the host is never called back inside an export (a host that holds its own lock
//     around an export and takes it again in its callback does not deadlock);
//   - deliveries reach the host one at a time, in the order they were posted (the order
//     of one job's reports is the order its thread raised them);
//   - a slow host stalls only this thread, not the node task or a transfer.
//
// Each delivery carries a copy of its data, which lives until the host's callback has
// returned. A delivery whose host answer matters (the save folder of a deploy, the -1 that
// cancels a LAN copy) carries a reply: it runs on this thread right after the host
// returned, with the host's result and the (possibly host-written) buffer.
//
// Threads: Post from any thread; Start and Stop from the owner's. The host runs inside a
// CHostCallbackScope, so P2PClose from a callback fails fast. Owned by the node; stopped
// (its queue delivered, within a bound) after everything that posts to it has stopped.

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/engine_task.h"
#include "tovrek/tovrek.h"

class CThreadLedger;

class CHostCallbackQueue {
 public:
  // Deliveries waiting at most; a host that falls this far behind loses the newest ones
  // (counted), rather than the engine's memory growing without bound.
  static constexpr uint32_t kQueueLength = 4096;
  // Data of one delivery at most (the longest today is a task URL of a few hundred bytes).
  static constexpr uint32_t kMaxData = 64 * 1024;
  static constexpr uint32_t kStopWaitMs = 2000;

  using Reply = std::function<void(int result, uint8_t* data, int32_t len)>;

  CHostCallbackQueue() = default;
  ~CHostCallbackQueue() { Stop(); }
  CHostCallbackQueue(const CHostCallbackQueue&) = delete;
  CHostCallbackQueue& operator=(const CHostCallbackQueue&) = delete;

  // Starts the thread for `callback` (not null). 0, or -1.
  int Start(FCallBackFunc callback, CThreadLedger* ledger);
  // Queues one delivery of `len` bytes of `data` (copied). `room` (at least len) is the
  // size of the buffer the host gets, for codes whose host writes its answer into it;
  // the bytes past `len` start zeroed. 0 when queued; -1 when not running, full, or the
  // data is too long (the reply is then not run).
  int Post(uint32_t code, const void* data, int32_t len, int32_t key, Reply reply = {}, uint32_t room = 0);
  // Delivers what is queued, at most waitMs, then ends the thread.
  CEngineTask::StopResult Stop(uint32_t waitMs = kStopWaitMs);

  bool Running() const { return m_Task.Task() != nullptr; }
  uint64_t Dropped() const { return m_nDropped.load(std::memory_order_relaxed); }

 private:
  static int Body(TeeMsg* msg, void* self);

  CEngineTask m_Task{"HostCallback", "callbacks"};
  FCallBackFunc m_Callback = nullptr;  // set before the thread starts
  std::atomic<uint64_t> m_nDropped{0};
};
