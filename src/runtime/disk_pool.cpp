/*
 * Runs disk jobs on a set of threads, one job per key at a time. Submit appends to the key's
 * Strand and puts the key on m_Ready only when the strand was idle. Work takes a ready key, runs
 * its front job outside the lock, passes it to Finish, then requeues or erases the strand. Finish
 * sends the job's raw pointer back to its task in a TEE_EVENT_DISK_DONE message, which Deliver or
 * Discard turn back into ownership; jobs with owner 0 wait in m_Unowned for RunFinished.
 */
#include "runtime/disk_pool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/tee_task.h"
#include "runtime/thread_ledger.h"

CDiskPool::~CDiskPool() { Stop(0); }

uint32_t CDiskPool::DefaultThreads() {
  const uint32_t cores = std::thread::hardware_concurrency();
  // For example, 8 cores give 4 threads and 1 core gives 2.
  return std::clamp<uint32_t>(cores, 2, 4);
}

int CDiskPool::Start(uint32_t threads, CThreadLedger* ledger) {
  {
    tovrek::MutexLock lock(&m_Mutex);
    // Start(0) returns before the pool is marked running, so Submit keeps refusing.
    if (m_bRunning || threads == 0) return threads == 0 ? 0 : -1;
    m_bRunning = true;
    m_bStopping = false;
  }
  for (uint32_t i = 0; i < threads; ++i) {
    const std::string name = "disk-" + std::to_string(i);
    auto thread = TeeThread::Start([this] { Work(); }, name.c_str());
    // The threads already started stay in m_Threads and the pool stays marked running, so Stop
    // still joins them.
    if (!thread) return -1;
    if (ledger) ledger->Add(name, *thread);
    m_Threads.push_back(std::move(thread));
  }
  return 0;
}

bool CDiskPool::Running() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_bRunning && !m_bStopping;
}

bool CDiskPool::Submit(uint64_t key, std::unique_ptr<CDiskJob>& job) {
  if (!job) return false;
  tovrek::MutexLock lock(&m_Mutex);
  if (!m_bRunning || m_bStopping || m_Threads.empty()) return false;
  Strand& strand = m_Strands[key];
  // For example, with 60 MB queued, a 5 MB job passes the 64 MB bound and is refused, because the
  // strand is not idle.
  if (strand.jobs.size() >= kMaxJobsPerKey || strand.bytes + job->bytes > kMaxBytesPerKey) {
    // A job larger than the whole bound still goes when the key is idle: refusing it
    // would refuse it for ever.
    if (!(strand.jobs.empty() && !strand.running)) {
      ++m_nRefused;
      return false;
    }
  }
  strand.bytes += job->bytes;
  strand.jobs.push_back(std::move(job));
  // Otherwise the thread running this key requeues it after its job, so a key is never on m_Ready
  // twice and its jobs never run side by side.
  if (!strand.running && strand.jobs.size() == 1) {
    m_Ready.push_back(key);
    m_Wake.notify_one();
  }
  return true;
}

size_t CDiskPool::RunFinished(uint32_t waitMs) {
  std::deque<std::unique_ptr<CDiskJob>> finished;
  {
    tovrek::MutexUniqueLock lock(&m_Mutex);
    // Waits only until something has been collected; the swap takes every finished job, and Done
    // runs after the lock is released.
    m_UnownedReady.wait_for(lock.native(), std::chrono::milliseconds(waitMs), [this] {
      m_Mutex.AssertHeld();
      return !m_Unowned.empty();
    });
    finished.swap(m_Unowned);
  }
  for (auto& job : finished) job->Done();
  return finished.size();
}

uint64_t CDiskPool::Refused() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_nRefused;
}

void CDiskPool::Work() {
  for (;;) {
    std::unique_ptr<CDiskJob> job;
    uint64_t key = 0;
    {
      tovrek::MutexUniqueLock lock(&m_Mutex);
      m_Wake.wait(lock.native(), [this] {
        m_Mutex.AssertHeld();
        return m_bStopping || !m_Ready.empty();
      });
      // Stop clears m_Ready before it wakes the threads, so a woken thread returns once no key is
      // left.
      if (m_Ready.empty()) return;  // stopping, nothing left to run
      key = m_Ready.front();
      m_Ready.pop_front();
      Strand& strand = m_Strands[key];
      job = std::move(strand.jobs.front());
      strand.jobs.pop_front();
      strand.bytes -= job->bytes;
      // running stays true during the unlocked Run, so Submit does not ready the key again and
      // Stop's idle check waits for it.
      strand.running = true;
    }
    job->Run();
    Finish(std::move(job));
    {
      tovrek::MutexLock lock(&m_Mutex);
      auto it = m_Strands.find(key);
      if (it == m_Strands.end()) continue;
      it->second.running = false;
      if (!it->second.jobs.empty()) {
        m_Ready.push_back(key);
        m_Wake.notify_one();
      } else {
        m_Strands.erase(it);
      }
    }
  }
}

void CDiskPool::Finish(std::unique_ptr<CDiskJob> job) {
  if (!job->resultWanted) return;
  if (job->ownerTask == 0) {
    // Declared before the lock, so an evicted or dropped job is destroyed after the lock is
    // released.
    std::unique_ptr<CDiskJob> oldest;
    tovrek::MutexLock lock(&m_Mutex);
    if (m_bStopping) {
      oldest = std::move(job);  // nobody collects any more
      return;
    }
    // Once 1024 results are waiting, the oldest is dropped without Done.
    if (m_Unowned.size() >= kMaxUnowned) {
      oldest = std::move(m_Unowned.front());
      m_Unowned.pop_front();
    }
    m_Unowned.push_back(std::move(job));
    m_UnownedReady.notify_all();
    return;
  }
  TeeMsg* msg = tee_msg_alloc(sizeof(CDiskJob*));
  if (!msg) return;
  msg->event = TEE_EVENT_DISK_DONE;
  CDiskJob* raw = job.get();
  std::memcpy(tee_msg_data(msg), &raw, sizeof(raw));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliverRetryMs);
  for (;;) {
    const int sent = tee_task_send_msg(msg, job->ownerTask);
    if (sent == 0) {
      job.release();  // the task's message owns it now
      return;
    }
    // A full queue empties as the task works; a task that is gone never takes it.
    if (sent != -2 || std::chrono::steady_clock::now() >= deadline) break;
    {
      tovrek::MutexLock lock(&m_Mutex);
      if (m_bStopping) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // job still owns the job, so it is freed without Done when this function returns.
  tee_msg_free(msg);
}

namespace {
std::unique_ptr<CDiskJob> TakeJob(TeeMsg* msg) {
  if (!msg || msg->event != TEE_EVENT_DISK_DONE || msg->len < sizeof(CDiskJob*)) return nullptr;
  CDiskJob* raw = nullptr;
  std::memcpy(&raw, tee_msg_data(msg), sizeof(raw));
  // Zeroing the pointer makes a second Deliver or Discard of the same message free nothing.
  std::memset(tee_msg_data(msg), 0, sizeof(raw));
  return std::unique_ptr<CDiskJob>(raw);
}
}  // namespace

void CDiskPool::Deliver(TeeMsg* msg) {
  if (std::unique_ptr<CDiskJob> job = TakeJob(msg)) job->Done();
}

void CDiskPool::Discard(TeeMsg* msg) { TakeJob(msg); }

bool CDiskPool::Stop(uint32_t waitMs) {
  {
    tovrek::MutexLock lock(&m_Mutex);
    if (!m_bRunning) return true;
  }
  // Queued work may finish within the bound; what is left after it is dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    {
      tovrek::MutexLock lock(&m_Mutex);
      // The pool counts as idle when no key is waiting and no thread is inside a job; this is
      // polled every 2 ms until the deadline.
      bool idle = m_Ready.empty();
      for (const auto& [key, strand] : m_Strands) idle = idle && !strand.running;
      if (idle || std::chrono::steady_clock::now() >= deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::map<uint64_t, Strand> dropped;
  std::deque<std::unique_ptr<CDiskJob>> droppedResults;
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_bStopping = true;
    m_Ready.clear();
    droppedResults.swap(m_Unowned);
    // The jobs are moved out under the lock and destroyed after it is released; the strands stay,
    // so Work still finds its key.
    for (auto& [key, strand] : m_Strands) {
      Strand& out = dropped[key];
      out.jobs.swap(strand.jobs);
      strand.bytes = 0;
    }
    m_Wake.notify_all();
  }
  dropped.clear();
  droppedResults.clear();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool ended = true;
  for (auto& thread : m_Threads) {
    // Each join waits for the rest of waitMs, but at least 1000 ms, so Stop(0) from the destructor
    // still waits up to a second per thread.
    const int32_t ms = static_cast<int32_t>(std::max<int64_t>(left.count(), 1000));
    ended = thread->Join(ms) && ended;
  }
  m_Threads.clear();
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_bRunning = false;
  }
  return ended;
}
