/*
 * Drives CTimerService tick by tick: the fixture starts it with a 200 ms period and a manual tick
 * source, and Run raises a tick counter before each Tick, so owner-less callbacks record
 * "name@tick". Commands such as Start, Delete, Pause, Restart and SetInterval may still be queued
 * when they return, so the tests call Sync before reading TicksUntil or the list counts. Timers
 * with an owner task instead deliver TEE_EVENT_TIMER messages into that task's queue; BusyOwner is
 * such a task, whose body runs the callback and which can be held busy or drained. The last test
 * uses the global service with its real tick thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/tee_task.h"
#include "runtime/tee_time.h"
#include "runtime/tee_timer.h"
#include "runtime/timer_service.h"

namespace {

// A service with a 200 ms period and no tick thread: the test delivers every tick.
class TimerTest : public ::testing::Test {
 protected:
  // kManual means no tick thread: only Run or Tick advance time.
  void SetUp() override { ASSERT_EQ(service_.Init(200, CTimerService::TickSource::kManual), 0); }

  // Owner-less timers call this on the timer thread; it records "name@tick".
  static int Record(TeeTimer* t, void* param) {
    auto* self = static_cast<TimerTest*>(param);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // tick_ is raised by Run before Tick, so the label is the number of the tick that fired the
    // timer.
    self->fired_.push_back(std::string(t->name) + "@" + std::to_string(self->tick_));
    return 0;
  }
  TeeTimer* Start(uint32_t ms, int32_t count, const char* name) {
    // Owner 0: the callback runs on the timer thread and records into this fixture.
    return service_.Start(ms, count, &TimerTest::Record, this, name, 0);
  }
  void Run(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      // Raised before Tick so a callback inside this Tick sees the new number.
      ++tick_;
      ASSERT_EQ(service_.Tick(), 0);
    }
  }
  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

  CTimerService service_;
  std::mutex mutex_;
  std::vector<std::string> fired_;
  int tick_ = 0;
};

TEST_F(TimerTest, IntervalsAreWholeTicksOfAtLeastOne) {
  struct Case {
    uint32_t ms;
    int32_t ticks;
  } cases[] = {{0, 1}, {100, 1}, {200, 1}, {399, 1}, {400, 2}, {30000, 150}};
  for (const auto& c : cases) {
    TeeTimer* t = Start(c.ms, -1, "t");
    ASSERT_EQ(service_.Sync(), 0);
    EXPECT_EQ(service_.TicksUntil(t), c.ticks) << c.ms;
    service_.Delete(t);
  }
  Start(100, -1, "fast");
  Run(3);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"fast@1", "fast@2", "fast@3"})) << "100 ms fires every 200 ms";
}

TEST_F(TimerTest, CountDecidesHowOftenATimerFires) {
  struct Case {
    int32_t count;
    size_t fires_in_six_ticks;
    bool still_listed;
  } cases[] = {{1, 1, false}, {0, 1, false}, {3, 3, false}, {-1, 6, true}};
  for (const auto& c : cases) {
    fired_.clear();
    TeeTimer* t = Start(200, c.count, "c");
    Run(6);
    EXPECT_EQ(Fired().size(), c.fires_in_six_ticks) << "count " << c.count;
    EXPECT_EQ(service_.list_count(), c.still_listed ? 1 : 0) << "count " << c.count;
    if (c.still_listed) service_.Delete(t);
    // Synced so the next case starts from an empty list.
    service_.Sync();
  }
}

TEST_F(TimerTest, TimersDueAtTheSameTickFireInInsertionOrder) {
  Start(600, 1, "a");
  Start(200, 1, "early");
  Start(600, 1, "b");
  Start(400, 1, "mid");
  Start(600, 1, "c");
  Run(3);
  // a, b and c all fall due at tick 3 and fire in the order they were started.
  EXPECT_EQ(Fired(), (std::vector<std::string>{"early@1", "mid@2", "a@3", "b@3", "c@3"}));
}

TEST_F(TimerTest, DeletingTheMiddleTimerKeepsTheLaterExpiry) {
  TeeTimer* first = Start(200, 1, "first");
  TeeTimer* middle = Start(600, 1, "middle");
  TeeTimer* last = Start(1000, 1, "last");
  ASSERT_EQ(service_.Sync(), 0);
  // 1000 ms is 5 ticks; deleting the 3-tick timer must leave it at 5.
  EXPECT_EQ(service_.TicksUntil(last), 5);
  service_.Delete(middle);
  ASSERT_EQ(service_.Sync(), 0);
  EXPECT_EQ(service_.TicksUntil(last), 5);
  EXPECT_EQ(service_.TicksUntil(first), 1);
  Run(5);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"first@1", "last@5"}));
  // A handle whose one-shot timer has already expired is reported and ignored.
  EXPECT_EQ(service_.Delete(first), 0);
  EXPECT_EQ(service_.Sync(), 0);
}

TEST_F(TimerTest, PausedTimersAgeOnlyBesideActiveOnes) {
  TeeTimer* lone = Start(400, -1, "lone");
  ASSERT_EQ(service_.Sync(), 0);
  service_.Pause(lone);
  Run(5);
  // With only a paused timer in the list, five ticks leave its remaining time at 2.
  EXPECT_EQ(service_.TicksUntil(lone), 2) << "a list of paused timers does not age";
  EXPECT_EQ(lone->fired, 0);

  TeeTimer* active = Start(200, -1, "active");
  Run(4);
  // In these four ticks the paused timer expired twice, counted in fired, yet its callback never
  // ran: Fired lists only the active timer.
  EXPECT_EQ(lone->fired, 2) << "beside an active timer the paused one expires and reschedules";
  EXPECT_EQ(Fired(), (std::vector<std::string>{"active@6", "active@7", "active@8", "active@9"}));
  service_.Resume(lone);
  Run(2);
  std::vector<std::string> fired = Fired();
  ASSERT_GE(fired.size(), 2u);
  // After the resume, ticks 10 and 11 pass; lone falls due at 11 together with active and, being
  // listed first, fires before it.
  EXPECT_EQ(fired[fired.size() - 2], "lone@11") << "due at the same tick, it was listed first";
  service_.Delete(active);
  service_.Delete(lone);
  ASSERT_EQ(service_.Sync(), 0);
  EXPECT_EQ(service_.list_count(), 0);
  EXPECT_EQ(service_.paused_count(), 0);
}

TEST_F(TimerTest, RestartAndNewIntervalStartFromTheFullTime) {
  TeeTimer* t = Start(1000, -1, "t");
  Run(3);
  // 1000 ms is 5 ticks; after 3 ticks, 2 remain.
  EXPECT_EQ(service_.TicksUntil(t), 2);
  service_.Pause(t);
  // Restart on a paused timer reloads the full 5 ticks and clears the pause.
  service_.Restart(t);
  ASSERT_EQ(service_.Sync(), 0);
  EXPECT_EQ(service_.TicksUntil(t), 5);
  EXPECT_EQ(t->flags & TEE_TIMER_PAUSED, 0u) << "restart clears the pause";
  // The new 400 ms interval is 2 ticks, counted from now.
  service_.SetInterval(t, 400);
  ASSERT_EQ(service_.Sync(), 0);
  EXPECT_EQ(service_.TicksUntil(t), 2);
  Run(4);
  // Set at tick 3 with 2-tick intervals, the timer fires at ticks 5 and 7.
  EXPECT_EQ(Fired(), (std::vector<std::string>{"t@5", "t@7"}));
  service_.Delete(t);
}

TEST_F(TimerTest, DeleteStopsDeliveryAtOnce) {
  TeeTimer* t = Start(200, -1, "t");
  ASSERT_EQ(service_.Sync(), 0);
  service_.Delete(t);  // no Sync: the delete command may still be queued behind the tick
  Run(2);
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(service_.Delete(nullptr), -1);
  // Init on a running service is refused.
  EXPECT_EQ(service_.Init(200), -1) << "already running";
}

TEST_F(TimerTest, StopsAndStartsAgainAnyNumberOfTimes) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fired_.clear();
    tick_ = 0;
    Start(400, -1, "left in the list");
    ASSERT_EQ(service_.Sync(), 0);
    // Deinit succeeds with a timer still listed and leaves status at -1.
    EXPECT_EQ(service_.Deinit(), 0);
    EXPECT_EQ(service_.status(), -1);
    EXPECT_EQ(Start(200, 1, "late"), nullptr) << "a stopped service starts no timers";
    EXPECT_EQ(service_.Deinit(), 0) << "a second stop is harmless";
    ASSERT_EQ(service_.Init(200, CTimerService::TickSource::kManual), 0);
    EXPECT_EQ(service_.list_count(), 0) << "the old run's timers are gone";
    Start(200, 2, "again");
    Run(3);
    EXPECT_EQ(Fired(), (std::vector<std::string>{"again@1", "again@2"}));
  }
}

// Runs on the timer thread while the test thread reads the counter, hence the atomic builtins.
int TaskTimerCallback(TeeTimer*, void* param) {
  __atomic_add_fetch(static_cast<int*>(param), 1, __ATOMIC_SEQ_CST);
  return 0;
}

// A task that follows the task-body convention for its timers' expiries, can be held busy
// inside one message, and answers a probe once everything queued before it has run.
constexpr uint32_t kHoldEvent = 0x7001;
constexpr uint32_t kProbeEvent = 0x7002;

struct BusyOwner {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  int probes = 0;
  std::map<std::string, int> hits;  // by timer name
  uint32_t id = 0;
  uint32_t hit_task = 0;                   // the task a callback last ran on
  CTimerService* start_on_init = nullptr;  // starts a timer "owned" (owner 0) on INIT
  // The handle from the Start on INIT; the body deletes it on EXIT.
  TeeTimer* owned = nullptr;

  // Handles each message on the owner task's thread, frees it at the end, and returns
  // TEE_TASK_EXIT_CODE only on EXIT.
  static int Body(TeeMsg* msg, void* user) {
    auto* self = static_cast<BusyOwner*>(user);
    int rc = 0;
    if (msg->event == TEE_EVENT_TASK_INIT && self->start_on_init) {
      self->owned = self->start_on_init->Start(200, -1, &BusyOwner::Hit, self, "owned", 0);
    } else if (msg->event == TEE_EVENT_TIMER) {
      // A timer message carries a TeeTimer snapshot as payload; calling its callback with its
      // param here is what makes owned callbacks run on the owner's thread.
      auto* snap = reinterpret_cast<TeeTimer*>(tee_msg_data(msg));
      if (snap->callback) snap->callback(snap, snap->param);
    } else if (msg->event == kHoldEvent) {
      std::unique_lock<std::mutex> lock(self->mutex);
      self->held = true;
      self->cv.notify_all();
      // Keeps the task busy for up to 5 s until Release, so timer messages pile up behind this
      // one.
      self->cv.wait_for(lock, std::chrono::seconds(5), [self] { return self->release; });
    } else if (msg->event == kProbeEvent) {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->probes;
      self->cv.notify_all();
    } else if (msg->event == TEE_EVENT_TASK_EXIT) {
      if (self->owned) self->start_on_init->Delete(self->owned);
      rc = TEE_TASK_EXIT_CODE;
    }
    tee_msg_free(msg);
    return rc;
  }
  static int Hit(TeeTimer* snap, void* param) {
    auto* self = static_cast<BusyOwner*>(param);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->hits[snap->name];
    // Recorded so a test can check which task ran the callback.
    self->hit_task = tee_task_current_id();
    return 0;
  }

  bool Create() {
    id = tee_task_create_auto("busy owner", &BusyOwner::Body, this, 0, 0);
    return id != 0;
  }
  ~BusyOwner() {
    // Stops the task if it is still registered; a test that stops it itself sets id to 0 first.
    if (id) tee_task_stop(id);
  }
  void Post(uint32_t event) {
    TeeMsg* msg = tee_msg_alloc(0);
    ASSERT_NE(msg, nullptr);
    msg->event = event;
    ASSERT_EQ(tee_task_send_msg(msg, id), 0);
  }
  void Hold() {
    Post(kHoldEvent);
    std::unique_lock<std::mutex> lock(mutex);
    // Returns once the body has entered the hold branch, or fails after 5 s.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [this] { return held; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  // Returns once every message queued before the probe has been handled.
  void Drain() {
    int before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = probes;
    }
    Post(kProbeEvent);
    std::unique_lock<std::mutex> lock(mutex);
    // The task handles messages in order, so a rise in the probe count means everything queued
    // earlier has run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return probes > before; }));
  }
  int HitsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return hits[name];
  }
};

TEST_F(TimerTest, TimerOfATaskFiresIntoItsQueue) {
  BusyOwner owner;
  owner.start_on_init = &service_;
  ASSERT_TRUE(owner.Create());
  owner.Drain();  // INIT has been handled: the timer is started
  ASSERT_EQ(service_.Sync(), 0);
  ASSERT_EQ(service_.list_count(), 1);
  // A 200 ms timer over three ticks gives three expiries.
  Run(3);
  owner.Drain();
  EXPECT_EQ(owner.HitsOf("owned"), 3);
  EXPECT_EQ(owner.hit_task, owner.id) << "callbacks run on the owner's thread";
  tee_task_stop(owner.id);
  EXPECT_EQ(tee_task_find(owner.id), nullptr);
  // Zeroed so the destructor does not stop a task that is already gone.
  owner.id = 0;
}

TEST_F(TimerTest, ExpiryQueuedToABusyTaskIsDroppedOnceItsTimerIsDeletedOrRestarted) {
  enum class Act { kDelete, kRestart, kNewInterval };
  for (Act act : {Act::kDelete, Act::kRestart, Act::kNewInterval}) {
    SCOPED_TRACE(static_cast<int>(act));
    BusyOwner owner;
    ASSERT_TRUE(owner.Create());
    TeeTimer* t = service_.Start(200, -1, &BusyOwner::Hit, &owner, "t", owner.id);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(service_.Sync(), 0);
    owner.Hold();
    Run(1);
    // Exactly one message waits in the task's queue: the expiry behind the hold.
    ASSERT_EQ(tee_task_find_shared(owner.id)->queue.size(), 1u) << "the expiry waits behind the busy message";
    switch (act) {
      case Act::kDelete:
        service_.Delete(t);
        break;
      case Act::kRestart:
        service_.Restart(t);
        break;
      case Act::kNewInterval:
        service_.SetInterval(t, 200);
        break;
    }
    ASSERT_EQ(service_.Sync(), 0);
    owner.Release();
    owner.Drain();
    EXPECT_EQ(owner.HitsOf("t"), 0) << "the queued expiry must not fire late";
    // One more tick: a restarted timer, or one with a new interval, fires once, a deleted one not
    // at all.
    Run(1);
    owner.Drain();
    EXPECT_EQ(owner.HitsOf("t"), act == Act::kDelete ? 0 : 1) << "a restarted timer goes on firing";
    if (act != Act::kDelete) service_.Delete(t);
  }
}

TEST_F(TimerTest, LastExpiryOfAOneShotOrCountedTaskTimerIsDeliveredUnlessDeletedFirst) {
  struct Case {
    int32_t count;
    bool delete_while_queued;
    int want;
  };
  // count 1 is a one-shot timer, 3 a counted one; its last expiry used to be taken for a
  // stale one because the record was freed as soon as the expiry was posted.
  for (const Case& c : {Case{1, false, 1}, Case{3, false, 3}, Case{1, true, 0}}) {
    SCOPED_TRACE(c.count);
    BusyOwner owner;
    ASSERT_TRUE(owner.Create());
    TeeTimer* t = service_.Start(200, c.count, &BusyOwner::Hit, &owner, "t", owner.id);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(service_.Sync(), 0);
    if (c.delete_while_queued) {
      owner.Hold();
      Run(1);
      service_.Delete(t);
      ASSERT_EQ(service_.Sync(), 0);
      owner.Release();
    } else {
      // count + 2 ticks run past the last expiry, so every expiry has been delivered.
      Run(c.count + 2);
    }
    owner.Drain();
    EXPECT_EQ(owner.HitsOf("t"), c.want);
    // The record of a timer whose last expiry was taken is freed at a later tick.
    Run(1);
    EXPECT_EQ(service_.list_count(), 0);
  }
}

TEST_F(TimerTest, FiveTimersOfOneOwnerDeletedInAnyOrder) {
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 4, 0, 3, 1}};
  for (const auto& order : orders) {
    BusyOwner owner;
    ASSERT_TRUE(owner.Create());
    std::vector<TeeTimer*> timers;
    const std::vector<std::string> names = {"t1", "t2", "t3", "t4", "t5"};
    for (int i = 0; i < 5; ++i) {
      // Timer i fires every i+1 ticks, counted from tick 0.
      timers.push_back(service_.Start(200 * (i + 1), -1, &BusyOwner::Hit, &owner, names[i].c_str(), owner.id));
      ASSERT_NE(timers.back(), nullptr);
    }
    ASSERT_EQ(service_.Sync(), 0);
    std::vector<bool> deleted(5, false);
    int ticks = 0;
    for (int k : order) {
      std::map<std::string, int> before;
      for (int i = 0; i < 5; ++i) before[names[i]] = owner.HitsOf(names[i]);
      service_.Delete(timers[k]);
      deleted[k] = true;
      // Tick(5) advances five ticks in one call.
      ASSERT_EQ(service_.Tick(5), 0);
      owner.Drain();
      for (int i = 0; i < 5; ++i) {
        const int period = i + 1;
        // A timer with period p fires once for each multiple of p in the five ticks after ticks;
        // for p = 3 and ticks = 5 that is 10 / 3 - 5 / 3 = 3 - 1 = 2, at ticks 6 and 9.
        const int want = deleted[i] ? 0 : (ticks + 5) / period - ticks / period;
        EXPECT_EQ(owner.HitsOf(names[i]) - before[names[i]], want)
            << "timer " << names[i] << " after deleting " << names[k];
      }
      ticks += 5;
    }
    EXPECT_EQ(service_.list_count(), 0);
    EXPECT_EQ(service_.paused_count(), 0);
  }
}

TEST(GlobalTimer, FirstStartInitialisesWithTwoHundredMillisecondsAndRestartsAfterShutdown) {
  ASSERT_EQ(tee_timer_service().status(), 0);
  int hits = 0;
  // Per the test's name, this first start initialises the global service with a 200 ms period.
  TeeTimer* t = tee_start_timer(200, -1, TaskTimerCallback, &hits, "lazy", 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tee_timer_service().period_ms(), 200u);
  // The service is already running, so the explicit init returns -1.
  EXPECT_EQ(tee_init_timer(200), -1) << "the later explicit start is refused harmlessly";
  const void* handle = nullptr;
  pid_t tid = 0;
  EXPECT_TRUE(tee_timer_thread_info(&handle, &tid));
  EXPECT_NE(tid, 0);
  // The real tick source: wait (bounded) for two expiries.
  for (int i = 0; i < 300 && tee_timer_service().Sync() == 0 && __atomic_load_n(&hits, __ATOMIC_SEQ_CST) < 2; ++i) {
    tee_sleep(10);
  }
  EXPECT_GE(__atomic_load_n(&hits, __ATOMIC_SEQ_CST), 2);
  EXPECT_EQ(tee_delete_timer(t), 0);
  EXPECT_EQ(tee_deinit_timer(), 0);
  EXPECT_EQ(tee_start_timer(200, 1, TaskTimerCallback, &hits, "late", 0), nullptr)
      << "a stray start after shutdown does not bring the timer thread back";
  EXPECT_FALSE(tee_timer_thread_info(&handle, &tid));

  // The next engine start brings it back, with working timers.
  ASSERT_EQ(tee_init_timer(200), 0);
  __atomic_store_n(&hits, 0, __ATOMIC_SEQ_CST);
  t = tee_start_timer(200, 1, TaskTimerCallback, &hits, "second life", 0);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 300 && tee_timer_service().Sync() == 0 && __atomic_load_n(&hits, __ATOMIC_SEQ_CST) < 1; ++i) {
    tee_sleep(10);
  }
  EXPECT_EQ(__atomic_load_n(&hits, __ATOMIC_SEQ_CST), 1);
  EXPECT_EQ(tee_deinit_timer(), 0);
}

}  // namespace
