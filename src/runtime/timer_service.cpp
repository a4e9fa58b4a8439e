#include "runtime/timer_service.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "runtime/console_sink.h"
#include "runtime/no_destructor.h"
#include "runtime/tee_task.h"

namespace {

constexpr uint32_t kQueueCapacity = 1000;
constexpr int32_t kJoinMs = 2000;
constexpr int32_t kSyncMs = 5000;

enum : int32_t {
  kCmdInsert = 101,
  kCmdDelete = 102,
  kCmdPause = 103,
  kCmdRestart = 104,
  kCmdResume = 105,
  kCmdSetInterval = 106,
  kCmdPrint = 200,
};

TeeTimer* AsTimer(TeeListNode* node) { return static_cast<TeeTimer*>(node); }

// The current generation of every live timer of every service, by timer id. A task checks
// an expiry against it on its own thread; it is process-wide because the message names no
// service, and ids are never reused, so a stale id can only miss.
//
// Each entry also counts the expiries on their way to the timer's task. A timer that has
// expired for the last time (a one-shot timer, or the last run of a counted one) keeps its
// entry, marked final, until its task has taken every expiry still queued (timer messages
// jump the queue, so the last one may well be taken first): the task's check then retires
// the entry, and the timer thread frees the record once it sees the entry gone. Deleting
// the timer meanwhile still makes its queued expiries stale.
struct Generation {
  uint32_t value = 0;
  uint32_t queued = 0;  // expiries posted to the task and not yet checked by it
  bool final = false;
};

struct Generations {
  tovrek::Mutex mutex;
  std::unordered_map<uint32_t, Generation> by_id GUARDED_BY(mutex);
  uint32_t next_id GUARDED_BY(mutex) = 1;
};

Generations& Gens() {
  static NoDestructor<Generations> gens;
  return *gens;
}

uint32_t RegisterTimer() {
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  uint32_t id = g.next_id++;
  if (g.next_id == 0) g.next_id = 1;  // after four billion timers; 0 means "not ours"
  g.by_id[id] = Generation{};
  return id;
}

void SetGeneration(uint32_t id, uint32_t generation) {
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  auto it = g.by_id.find(id);
  if (it != g.by_id.end()) it->second.value = generation;
}

void CountQueued(uint32_t id, bool add) {
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  auto it = g.by_id.find(id);
  if (it == g.by_id.end()) return;
  if (add) {
    ++it->second.queued;
  } else if (it->second.queued > 0) {
    --it->second.queued;
  }
}

void MarkFinal(uint32_t id) {
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  auto it = g.by_id.find(id);
  if (it != g.by_id.end()) it->second.final = true;
}

// False once the task took the final expiry (or the timer was forgotten).
bool StillKnown(uint32_t id) {
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  return g.by_id.count(id) != 0;
}

void ForgetTimer(uint32_t id) {
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  g.by_id.erase(id);
}

}  // namespace

CTimerService::CTimerService() : queue_(kQueueCapacity) {}

CTimerService::~CTimerService() { Deinit(); }

int CTimerService::Init(uint32_t period_ms, TickSource source) {
  tovrek::MutexLock init_lock(&init_mutex_);
  if (status_.load() == 1 || period_ms == 0 || stuck_) return -1;
  // Threads of an earlier run have ended (Deinit joined them); start from a clean slate.
  timer_thread_.reset();
  tick_thread_.reset();
  queue_.Clear();
  queue_.Reopen();
  {
    tovrek::MutexLock lock(&post_mutex_);
    posted_ = 0;
  }
  {
    tovrek::MutexLock lock(&mutex_);
    handled_ = 0;
    tee_list_init(&list_);
    paused_in_list_ = 0;
  }
  {
    tovrek::MutexLock lock(&tick_mutex_);
    tick_stop_ = false;
  }
  period_ms_.store(period_ms);
  deinitialising_.store(false);
  status_.store(1);
  timer_thread_ = TeeThread::Start([this] { TimerThread(); }, "timer");
  if (!timer_thread_) {
    TEE_CONSOLE_ERR("tee_init_timer->TaskCreate return error.");
    status_.store(-1);
    return -1;
  }
  timer_tid_.store(timer_thread_->os_thread_id());  // returns once the thread runs
  if (source == TickSource::kPeriodic) {
    tick_thread_ = TeeThread::Start([this] { TickThread(); }, "tick");
    if (!tick_thread_) {
      TEE_CONSOLE_ERR("tee_init_timer->timeSetEvent return error.");
      DeinitLocked();
      return -1;
    }
  }
  TEE_CONSOLE_ERR("tee_init_timer->TaskCreate running......");
  return 0;
}

int CTimerService::Deinit() {
  tovrek::MutexLock init_lock(&init_mutex_);
  return DeinitLocked();
}

int CTimerService::DeinitLocked() {
  deinitialising_.store(true);
  if (status_.load() != 1) return 0;
  status_.store(-1);
  if (tick_thread_) {
    {
      tovrek::MutexLock lock(&tick_mutex_);
      tick_stop_ = true;
    }
    tick_cv_.notify_all();
    tick_thread_->Join(kJoinMs);
  }
  queue_.Interrupt();
  bool joined = timer_thread_ && (timer_thread_->is_current() ? false : timer_thread_->Join(kJoinMs));
  if (!joined) {
    TEE_CONSOLE_ERR("tee_deinit_timer: the timer thread did not end in time\n");
    // It still uses this object; starting a second one beside it is not safe.
    stuck_ = true;
  }
  timer_tid_.store(0);
  {
    tovrek::MutexLock lock(&mutex_);
    // A timer thread still inside a callback may use its timer; leave the records then.
    if (joined) FreeAll();
  }
  handled_cv_.notify_all();
  queue_.Clear();
  TEE_CONSOLE("tee_deinit_timer ok\n");
  return 0;
}

bool CTimerService::thread_info(const void** handle, pid_t* tid) {
  pid_t t = timer_tid_.load();
  if (t == 0) return false;
  if (handle) *handle = this;
  if (tid) *tid = t;
  return true;
}

TeeTimer* CTimerService::Start(uint32_t ms, int32_t count, TeeTimerCallback callback, void* param,
                               const char* name, uint32_t owner_task) {
  if (status_.load() != 1) return nullptr;
  uint32_t ticks = std::max<uint32_t>(1, ms / period_ms_.load());
  TEE_CONSOLE("tee_start_timer ms:%d count:%d name:%s 0x%p\n%d", static_cast<int>(ms), static_cast<int>(count),
              name ? name : "NULL", param, static_cast<int>(ticks));
  auto timer = std::make_unique<TeeTimer>();
  timer->kind = count == 1 ? 0 : count == -1 ? 1 : 2;
  timer->count = count;
  timer->remaining = static_cast<int32_t>(ticks);
  timer->interval = ticks;
  timer->param = param;
  timer->callback = callback;
  timer->task_id = owner_task ? owner_task : tee_task_current_id();
  TEE_CONSOLE("tee_start_timer->task id:%d\n ", static_cast<int>(timer->task_id));
  if (name) snprintf(timer->name, sizeof timer->name, "%s", name);
  TeeTimer* handle = timer.get();
  {
    tovrek::MutexLock lock(&mutex_);
    handle->id = RegisterTimer();
    live_.insert(handle);
  }
  Command cmd{kCmdInsert, 0, handle};
  if (Post(&cmd) != 0) {
    tovrek::MutexLock lock(&mutex_);
    // A Deinit that ran since the record was listed has freed it with the other live
    // timers; freeing it here as well would free it twice.
    if (!IsLive(handle)) {
      timer.release();
    } else {
      live_.erase(handle);
      ForgetTimer(handle->id);
    }
    return nullptr;
  }
  timer.release();  // owned by the service until the timer thread frees it
  return handle;
}

int CTimerService::Delete(TeeTimer* timer) {
  if (!timer) return -1;
  {
    tovrek::MutexLock lock(&mutex_);
    if (IsLive(timer)) {
      timer->param = nullptr;
      SetPaused(timer, true);
      NewGeneration(timer);
    }
  }
  Command cmd{kCmdDelete, 0, timer};
  Post(&cmd);
  return 0;
}

int CTimerService::Restart(TeeTimer* timer) {
  if (!timer) return -1;
  {
    // An expiry of the old schedule may already wait in the owner's queue; the owner may
    // even look at it before the timer thread has seen the command.
    tovrek::MutexLock lock(&mutex_);
    if (IsLive(timer)) NewGeneration(timer);
  }
  Command cmd{kCmdRestart, 0, timer};
  Post(&cmd);
  return 0;
}

int CTimerService::Pause(TeeTimer* timer) {
  if (!timer) return -1;
  tovrek::MutexLock lock(&mutex_);
  if (IsLive(timer)) SetPaused(timer, true);
  return 0;
}

int CTimerService::Resume(TeeTimer* timer) {
  if (!timer) return -1;
  tovrek::MutexLock lock(&mutex_);
  if (IsLive(timer)) SetPaused(timer, false);
  return 0;
}

int CTimerService::SetInterval(TeeTimer* timer, uint32_t ms) {
  if (!timer) return -1;
  {
    tovrek::MutexLock lock(&mutex_);
    if (IsLive(timer)) NewGeneration(timer);
  }
  Command cmd{kCmdSetInterval, ms, timer};
  Post(&cmd);
  return 0;
}

void CTimerService::PrintList() {
  Command cmd{kCmdPrint, 0, nullptr};
  Post(&cmd);
}

int CTimerService::Post(const Command* cmd) {
  if (status_.load() != 1) return -1;
  TeeMsg* msg = nullptr;
  if (cmd) {
    msg = tee_msg_alloc(sizeof(Command));
    if (!msg) {
      TEE_CONSOLE_ERR("send_timer_msg->tee_get_mem error");
      return -1;
    }
    memcpy(tee_msg_data(msg), cmd, sizeof(Command));
  }
  int rc;
  {
    tovrek::MutexLock lock(&post_mutex_);
    rc = queue_.Send(msg, false);
    if (rc == 0) ++posted_;
  }
  if (rc != 0) {
    TEE_CONSOLE_ERR("send_timer_msg->tee_msgQsend error");
    tee_msg_free(msg);
    return -1;
  }
  return 0;
}

int CTimerService::Tick(uint32_t ticks) {
  for (uint32_t i = 0; i < ticks; ++i) {
    if (Post(nullptr) != 0) return -1;
  }
  return Sync();
}

int CTimerService::Sync() {
  uint64_t target;
  {
    tovrek::MutexLock lock(&post_mutex_);
    target = posted_;
  }
  tovrek::MutexUniqueLock lock(&mutex_);
  bool done = handled_cv_.wait_for(lock.native(), std::chrono::milliseconds(kSyncMs), [&]() NO_THREAD_SAFETY_ANALYSIS {
    return handled_ >= target || status_.load() != 1;
  });
  return done && handled_ >= target ? 0 : -1;
}

int32_t CTimerService::TicksUntil(TeeTimer* timer) {
  tovrek::MutexLock lock(&mutex_);
  int32_t sum = 0;
  for (TeeListNode* n = tee_list_first(&list_); n; n = tee_list_next(n)) {
    sum += AsTimer(n)->remaining;
    if (n == timer) return sum;
  }
  return -1;
}

int32_t CTimerService::list_count() {
  tovrek::MutexLock lock(&mutex_);
  return list_.count;
}

int32_t CTimerService::paused_count() {
  tovrek::MutexLock lock(&mutex_);
  return paused_in_list_;
}

void CTimerService::TickThread() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(period_ms_.load());
  auto next = Clock::now() + period;
  tovrek::MutexUniqueLock lock(&tick_mutex_);
  while (!tick_stop_) {
    if (tick_cv_.wait_until(lock.native(), next, [this]() NO_THREAD_SAFETY_ANALYSIS { return tick_stop_; })) break;
    lock.native().unlock();
    if (!deinitialising_.load()) Post(nullptr);
    lock.native().lock();
    // Absolute deadlines keep the long-run rate exact; after a long stall (a suspended
    // machine) start afresh rather than firing a burst of ticks.
    next += period;
    auto now = Clock::now();
    if (now - next > 10 * period) next = now + period;
  }
}

void CTimerService::TimerThread() {
  TEE_CONSOLE_ERR("\ntime thread runing ...............\n");
  for (;;) {
    TeeMsg* msg = nullptr;
    if (queue_.Recv(&msg, -1) != 0) break;  // interrupted by Deinit
    {
      tovrek::MutexUniqueLock lock(&mutex_);
      if (!deinitialising_.load()) Handle(msg, lock);
      ++handled_;
    }
    handled_cv_.notify_all();
    tee_msg_free(msg);
  }
}

void CTimerService::Handle(const TeeMsg* msg, tovrek::MutexUniqueLock& lock) {
  if (!msg) {
    OneTick(lock);
    return;
  }
  Command cmd;
  memcpy(&cmd, tee_msg_data(msg), sizeof cmd);
  TeeTimer* t = cmd.timer;
  bool live = t && IsLive(t);
  switch (cmd.code) {
    case kCmdInsert:
      if (live && !t->in_list) Insert(t);
      break;
    case kCmdDelete:
      if (!live) {
        TEE_CONSOLE("__DeleteTimer no this timer:%p\n", static_cast<void*>(t));
        break;
      }
      Free(t);
      break;
    case kCmdPause:
    case kCmdResume:
      if (live) SetPaused(t, cmd.code == kCmdPause);
      break;
    case kCmdRestart:
      if (live && t->in_list) {
        Unlink(t);
        t->remaining = static_cast<int32_t>(t->interval);
        SetPaused(t, false);
        // Expiries posted between the caller's request and now belong to the old schedule.
        NewGeneration(t);
        Insert(t);
      }
      break;
    case kCmdSetInterval: {
      uint32_t ticks = std::max<uint32_t>(1, cmd.ms / period_ms_.load());
      if (live && t->in_list) {
        Unlink(t);
        t->interval = ticks;
        t->remaining = static_cast<int32_t>(ticks);
        NewGeneration(t);
        Insert(t);
      }
      break;
    }
    case kCmdPrint:
      PrintListLocked();
      break;
    default:
      break;
  }
}

void CTimerService::OneTick(tovrek::MutexUniqueLock& lock) {
  if (!finals_.empty()) FreeRetiredFinals();
  // A list of paused timers only does not age.
  if (list_.count == 0 || list_.count == paused_in_list_) return;
  TeeTimer* first = AsTimer(tee_list_first(&list_));
  if (--first->remaining < 0) {
    TEE_CONSOLE("XXXXpTmID(%p)->value(%ld) <0 will delete it!!!\n", static_cast<void*>(first),
                static_cast<long>(first->remaining));
    Free(first);
    return;
  }
  while (list_.first && AsTimer(list_.first)->remaining == 0) {
    TeeTimer* t = AsTimer(list_.first);
    ++t->fired;
    bool again = t->kind == 1 || (t->kind == 2 && t->fired < t->count);
    // Marked before the last expiry is posted, so the task never sees it unmarked.
    if (!again && t->task_id != 0) MarkFinal(t->id);
    bool queued = t->callback && !(t->flags & TEE_TIMER_PAUSED) && Deliver(t, lock);
    Unlink(t);
    if (again) {
      t->remaining = static_cast<int32_t>(t->interval);
      Insert(t);
    } else if (queued) {
      finals_.push_back(t);  // freed once its task took the expiry (see Generations)
    } else {
      Free(t);
    }
  }
}

void CTimerService::FreeRetiredFinals() {
  for (size_t i = 0; i < finals_.size();) {
    TeeTimer* t = finals_[i];
    if (StillKnown(t->id)) {
      ++i;
      continue;
    }
    Free(t);  // removes it from finals_
  }
}

bool CTimerService::Deliver(TeeTimer* t, tovrek::MutexUniqueLock& lock) {
  if (t->task_id != 0) {
    TeeMsg* msg = tee_msg_alloc(sizeof(TeeTimer));
    if (!msg) return false;
    msg->event = TEE_EVENT_TIMER;
    TeeTimer snapshot = *t;
    snapshot.next = nullptr;
    snapshot.prev = nullptr;
    memcpy(tee_msg_data(msg), static_cast<const void*>(&snapshot), sizeof(TeeTimer));
    CountQueued(t->id, true);
    if (tee_task_send_msg(msg, t->task_id) != 0) {
      CountQueued(t->id, false);
      tee_msg_free(msg);  // the expiry is dropped
      return false;
    }
    return true;
  }
  // Only this thread changes the list, so the record stays put while the lock is released
  // for the callback (which may itself pause, delete or start timers).
  TeeTimerCallback callback = t->callback;
  void* param = t->param;
  lock.native().unlock();
  callback(t, param);
  lock.native().lock();
  return false;
}

void CTimerService::Insert(TeeTimer* t) {
  TeeListNode* prev = nullptr;
  TeeListNode* node = tee_list_first(&list_);
  // After every timer expiring at the same tick, so equal timers fire in insertion order.
  while (node && t->remaining >= AsTimer(node)->remaining) {
    t->remaining -= AsTimer(node)->remaining;
    prev = node;
    node = tee_list_next(node);
  }
  if (node) AsTimer(node)->remaining -= t->remaining;
  tee_list_insert(&list_, prev, t);
  t->in_list = true;
  if (t->flags & TEE_TIMER_PAUSED) ++paused_in_list_;
}

void CTimerService::Unlink(TeeTimer* t) {
  if (t->next) AsTimer(t->next)->remaining += t->remaining;
  tee_list_delete(&list_, t);
  t->in_list = false;
  if (t->flags & TEE_TIMER_PAUSED) --paused_in_list_;
}

void CTimerService::Free(TeeTimer* t) {
  if (t->in_list) Unlink(t);
  live_.erase(t);
  finals_.erase(std::remove(finals_.begin(), finals_.end(), t), finals_.end());
  ForgetTimer(t->id);
  std::unique_ptr<TeeTimer> owned(t);
}

void CTimerService::FreeAll() {
  for (TeeTimer* t : live_) {
    ForgetTimer(t->id);
    std::unique_ptr<TeeTimer> owned(t);
  }
  live_.clear();
  finals_.clear();
  tee_list_init(&list_);
  paused_in_list_ = 0;
}

void CTimerService::SetPaused(TeeTimer* t, bool paused) {
  if (paused == ((t->flags & TEE_TIMER_PAUSED) != 0)) return;
  if (paused) {
    t->flags |= TEE_TIMER_PAUSED;
  } else {
    t->flags &= ~TEE_TIMER_PAUSED;
  }
  if (t->in_list) paused_in_list_ += paused ? 1 : -1;
}

void CTimerService::NewGeneration(TeeTimer* t) {
  ++t->generation;
  SetGeneration(t->id, t->generation);
}

void CTimerService::PrintListLocked() {
  TEE_CONSOLE_ERR("================timer list=================>\n");
  TEE_CONSOLE_ERR("total item count  :%d\n", static_cast<int>(list_.count));
  TEE_CONSOLE_ERR("sleeped item count:%d\n", static_cast<int>(paused_in_list_));
  TEE_CONSOLE_ERR("timer  interval :%d\n", status_.load() == 1 ? static_cast<int>(period_ms_.load()) : -1);
  int pos = 1;
  for (TeeListNode* n = tee_list_first(&list_); n; n = tee_list_next(n), ++pos) {
    TeeTimer* t = AsTimer(n);
    TEE_CONSOLE_ERR("\n[%d]", pos);
    TEE_CONSOLE_ERR("name:%s\n", t->name[0] ? t->name : "Temp");
    TEE_CONSOLE_ERR(":value:%ld(%p) flag:%d\n", static_cast<long>(t->remaining), static_cast<void*>(t),
                    static_cast<int>(t->flags));
    if (t->flags & TEE_TIMER_PAUSED) TEE_CONSOLE_ERR("\t==>paused\n");
    TEE_CONSOLE_ERR("\toldvalue==>%d\n", static_cast<int>(t->interval));
    TEE_CONSOLE_ERR("\trecved  ==>%d\n", static_cast<int>(t->fired));
    TEE_CONSOLE_ERR("\tcount   ==>%d\n", static_cast<int>(t->count));
    TEE_CONSOLE_ERR("\ttype    ==>%d\n", static_cast<int>(t->kind));
    TEE_CONSOLE_ERR("\tparam    ==>0x%p\n", t->param);
  }
  TEE_CONSOLE_ERR("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n");
}

CTimerService& tee_timer_service() {
  static NoDestructor<CTimerService> service;
  return *service;
}

int tee_init_timer(uint32_t period_ms) { return tee_timer_service().Init(period_ms); }

int tee_deinit_timer() { return tee_timer_service().Deinit(); }

TeeTimer* tee_start_timer(uint32_t ms, int32_t count, TeeTimerCallback callback, void* param, const char* name,
                          uint32_t owner_task) {
  CTimerService& service = tee_timer_service();
  // Only a service nobody started is started here; after an explicit shutdown a stray
  // start must not bring the timer thread back.
  if (service.status() == 0) {
    TEE_CONSOLE("__StartTimer pls init timer lib first!%d", static_cast<int>(ms));
    service.Init(TEE_TIMER_DEFAULT_PERIOD_MS);  // a concurrent first start may have won; fine
  }
  return service.Start(ms, count, callback, param, name, owner_task);
}

int tee_delete_timer(TeeTimer* timer) { return tee_timer_service().Delete(timer); }
int tee_restart_timer(TeeTimer* timer) { return tee_timer_service().Restart(timer); }
int tee_pause_timer(TeeTimer* timer) { return tee_timer_service().Pause(timer); }
int tee_resume_timer(TeeTimer* timer) { return tee_timer_service().Resume(timer); }
int tee_set_timer_interval(TeeTimer* timer, uint32_t ms) { return tee_timer_service().SetInterval(timer, ms); }
void tee_timer_list_print() { tee_timer_service().PrintList(); }
bool tee_timer_thread_info(const void** handle, pid_t* tid) { return tee_timer_service().thread_info(handle, tid); }

bool tee_timer_expiry_is_current(const TeeMsg* msg) {
  if (!msg || msg->event != TEE_EVENT_TIMER || msg->len < sizeof(TeeTimer)) return true;
  TeeTimer snapshot;
  memcpy(static_cast<void*>(&snapshot), tee_msg_data(msg), sizeof snapshot);
  if (snapshot.id == 0) return true;
  Generations& g = Gens();
  tovrek::MutexLock lock(&g.mutex);
  auto it = g.by_id.find(snapshot.id);
  if (it == g.by_id.end()) return false;
  const bool current = it->second.value == snapshot.generation;
  if (it->second.queued > 0) --it->second.queued;
  // The last queued expiry of a timer that will not fire again retires its entry, so the
  // timer thread frees the record.
  if (it->second.final && it->second.queued == 0) g.by_id.erase(it);
  return current;
}
