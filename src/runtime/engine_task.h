#pragma once
// CEngineTask: the one way the engine runs a message-loop thread (the node, the share
// manager, the tracker, every download task, the host callback thread). It adds to a task
// of the runtime (runtime/tee_task.h) what every owner needs and used to write for itself:
//
//   - a thread name for `top -H` and debuggers, and an entry in the life's thread ledger,
//     so that the life waits for the thread when it ends;
//   - a drain: Stop queues a marker behind everything already posted, so the thread works
//     off (and releases) every queued message before it ends, and an owner hook runs on
//     the thread at that point (timers deleted there, last state written);
//   - a bounded stop with a result that says whether the thread ended.
//
// The bounded queue is the task's own (its length is given at Start). A thread that does
// not end within the bound is force-stopped (runtime/tee_task.h): it runs no more messages
// but is never freed under; the ledger goes on watching it, and Stop reports the overrun.
//
// Threads: Start and Stop from the owner's thread (Stop on the task's own thread only
// asks, and returns kAsked); Id, Task and Ended from any thread. Owned by the object the
// task works for, which outlives its thread (the body gets that object as user data).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/tee_task.h"
#include "runtime/thread_annotations.h"

class CThreadLedger;

class CEngineTask {
 public:
  enum class StopResult {
    kEnded,     // the thread worked off its queue and ended (or never ran)
    kAsked,     // called on the task's own thread: it ends after the current message
    kOverran,   // the bound passed and the thread still runs; the ledger keeps watching it
  };
  // Event of the drain marker; the body never sees it.
  static constexpr uint32_t kDrainEvent = 0xFE01;

  CEngineTask(std::string taskName, std::string threadName);
  // Stops a task still running, with kDefaultStopMs.
  ~CEngineTask();
  CEngineTask(const CEngineTask&) = delete;
  CEngineTask& operator=(const CEngineTask&) = delete;

  static constexpr uint32_t kDefaultStopMs = 2000;

  // Names for the next Start (a task that runs again may take new ones). Not while it runs.
  void SetNames(std::string taskName, std::string threadName);

  // Starts the thread with task id `id` (0: the next automatic id). `body` gets every
  // message but the drain marker, `user` as its user data. `onDrained` (may be empty) runs
  // on the task's thread once everything queued before Stop was handled, right before the
  // thread ends. `ledger` (may be null) is told about the thread. 0, or -1.
  int Start(uint32_t id, uint32_t queueLen, TeeTaskBody body, void* user, CThreadLedger* ledger,
            std::function<void()> onDrained = {});
  // See the class comment. waitMs bounds the drain and the join together.
  StopResult Stop(uint32_t waitMs = kDefaultStopMs);

  uint32_t Id() const { return m_nId; }
  // The task record while it runs; null before Start and after Stop.
  std::shared_ptr<TeeTask> Task() const;
  // True when the thread never ran or has ended.
  bool Ended() const;
  const std::string& ThreadName() const { return m_strThreadName; }
  // The end state of the last thread started (TeeThread::EndState); null before Start.
  std::shared_ptr<TeeThread::State> EndState() const;

 private:
  static int Trampoline(TeeMsg* msg, void* self);
  bool PostDrainMarker(const std::shared_ptr<TeeTask>& task, std::chrono::steady_clock::time_point deadline);

  std::string m_strTaskName;
  std::string m_strThreadName;
  TeeTaskBody m_Body = nullptr;
  void* m_pUser = nullptr;
  std::function<void()> m_OnDrained;
  uint32_t m_nId = 0;
  mutable tovrek::Mutex m_Mutex;
  std::shared_ptr<TeeTask> m_pTask GUARDED_BY(m_Mutex);
  // Kept after Stop: whether the thread ended is asked of it later.
  std::shared_ptr<TeeThread::State> m_pEnd GUARDED_BY(m_Mutex);
  std::condition_variable m_DrainedCv;
  bool m_bDrained GUARDED_BY(m_Mutex) = false;
};
