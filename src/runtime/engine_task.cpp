#include "runtime/engine_task.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/console_sink.h"
#include "runtime/thread_ledger.h"

namespace {

constexpr int kQueueFull = -2;
// After the drain, the thread only leaves its loop: a short join is enough, but never none.
constexpr int32_t kMinJoinMs = 50;

}  // namespace

CEngineTask::CEngineTask(std::string taskName, std::string threadName)
    : m_strTaskName(std::move(taskName)), m_strThreadName(std::move(threadName)) {}

CEngineTask::~CEngineTask() { Stop(); }

int CEngineTask::Start(uint32_t id, uint32_t queueLen, TeeTaskBody body, void* user, CThreadLedger* ledger,
                       std::function<void()> onDrained) {
  if (!body) return -1;
  // A thread that ended by itself (its body asked to) may be started again.
  if (Task() && !Ended()) return -1;
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_pTask.reset();
    m_bDrained = false;
  }
  m_Body = body;
  m_pUser = user;
  m_OnDrained = std::move(onDrained);
  uint32_t got = 0;
  if (id == 0) {
    got = tee_task_create_auto(m_strTaskName.c_str(), &CEngineTask::Trampoline, this, 0, queueLen);
  } else if (tee_task_create(id, m_strTaskName.c_str(), &CEngineTask::Trampoline, this, 0, queueLen) == 0) {
    got = id;
  }
  if (got == 0) return -1;
  std::shared_ptr<TeeTask> task = tee_task_find_shared(got);
  if (!task || !task->thread) {
    // Ended already (a forced stop of the whole table): nothing runs.
    return -1;
  }
  m_nId = got;
  std::shared_ptr<TeeThread::State> end = task->thread->EndState();
  if (ledger) ledger->Add(m_strThreadName, end);
  tovrek::MutexLock lock(&m_Mutex);
  m_pTask = std::move(task);
  m_pEnd = std::move(end);
  return 0;
}

void CEngineTask::SetNames(std::string taskName, std::string threadName) {
  if (Task() && !Ended()) return;
  m_strTaskName = std::move(taskName);
  m_strThreadName = std::move(threadName);
}

std::shared_ptr<TeeThread::State> CEngineTask::EndState() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_pEnd;
}

std::shared_ptr<TeeTask> CEngineTask::Task() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_pTask;
}

bool CEngineTask::Ended() const {
  std::shared_ptr<TeeThread::State> end = EndState();
  if (!end) return true;
  std::lock_guard<std::mutex> lock(end->mutex);
  return end->ended;
}

int CEngineTask::Trampoline(TeeMsg* msg, void* user) {
  auto* self = static_cast<CEngineTask*>(user);
  if (msg->event == TEE_EVENT_TASK_INIT) tee_thread_set_name(self->m_strThreadName.c_str());
  if (msg->event != kDrainEvent) return self->m_Body(msg, self->m_pUser);
  tee_msg_free(msg);
  if (self->m_OnDrained) self->m_OnDrained();
  {
    tovrek::MutexLock lock(&self->m_Mutex);
    self->m_bDrained = true;
  }
  self->m_DrainedCv.notify_all();
  return TEE_TASK_EXIT_CODE;
}

bool CEngineTask::PostDrainMarker(const std::shared_ptr<TeeTask>& task,
                                  std::chrono::steady_clock::time_point deadline) {
  TeeMsg* marker = tee_msg_alloc(0);
  if (!marker) return false;
  marker->event = kDrainEvent;
  // A full queue is what a flood leaves behind, and exactly when its messages must not be
  // dropped unreleased: wait for room (the owner stopped routing here before Stop).
  int rc;
  while ((rc = tee_task_post_msg(marker, task.get())) == kQueueFull && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (rc != 0) tee_msg_free(marker);
  return rc == 0;
}

CEngineTask::StopResult CEngineTask::Stop(uint32_t waitMs) {
  std::shared_ptr<TeeTask> task;
  {
    tovrek::MutexLock lock(&m_Mutex);
    task = m_pTask;
  }
  if (!task) return Ended() ? StopResult::kEnded : StopResult::kOverran;
  if (task->thread && task->thread->is_current()) {
    // A task cannot wait for itself: its loop ends when the current message returns.
    task->stop_requests.fetch_add(1);
    return StopResult::kAsked;
  }
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_pTask.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  if (PostDrainMarker(task, deadline)) {
    tovrek::MutexUniqueLock lock(&m_Mutex);
    while (!m_bDrained) {  // bounded by the deadline
      if (m_DrainedCv.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int32_t joinMs = std::max<int32_t>(kMinJoinMs, static_cast<int32_t>(left.count()));
  if (task->thread && task->thread->Join(joinMs)) return StopResult::kEnded;
  // Still in a message (or never reached the marker): no further message runs, and the
  // thread is left to end by itself; the ledger and Ended go on telling.
  tee_task_delete_record(task);
  if (Ended()) return StopResult::kEnded;
  TEE_CONSOLE_ERR("%s (%s) did not end within %u ms\n", m_strThreadName.c_str(), m_strTaskName.c_str(), waitMs);
  return StopResult::kOverran;
}
