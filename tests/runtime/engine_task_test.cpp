// The task base every engine thread runs on: drain before the end, a bounded stop with a
// result, names, and the ledger that tells the life which threads still run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/engine_task.h"
#include "runtime/thread_ledger.h"

namespace {

using namespace std::chrono_literals;

// The body counts only this event; the task's own lifecycle messages pass through uncounted.
constexpr uint32_t kWorkEvent = 0x7001;

// Shared between the test thread and the task thread, so every field is atomic.
struct Counter {
  std::atomic<int> handled{0};
  std::atomic<int> drainedAt{-1};  // handled count when the drain hook ran
  std::atomic<bool> block{false};  // the next work message sleeps until cleared
  std::atomic<pid_t> tid{0};
};

// Records the thread id on the init message. For a work message it waits at most 500 × 10 ms = 5 s
// while block is set, then counts. It frees every message it is handed and always returns 0.
int CountingBody(TeeMsg* msg, void* user) {
  auto* c = static_cast<Counter*>(user);
  if (msg->event == TEE_EVENT_TASK_INIT) c->tid.store(static_cast<pid_t>(gettid()));
  if (msg->event == kWorkEvent) {
    for (int i = 0; i < 500 && c->block.load(); ++i) std::this_thread::sleep_for(10ms);
    c->handled.fetch_add(1);
  }
  tee_msg_free(msg);
  return 0;
}

// On success the queue owns the message, so it is freed here only when the post fails.
int Post(CEngineTask& task, uint32_t event) {
  TeeMsg* m = tee_msg_alloc(0);
  m->event = event;
  const int rc = tee_task_post_msg(m, task.Task().get());
  if (rc != 0) tee_msg_free(m);
  return rc;
}

// Linux keeps each thread's name in this file. The result is empty if the thread has gone.
std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(EngineTask, StopWorksOffTheQueueThenRunsTheHookOnItsThread) {
  Counter c;
  CThreadLedger ledger;
  CEngineTask task("tTest", "unit-task");
  std::atomic<pid_t> hookTid{0};
  ASSERT_EQ(task.Start(0, 200, &CountingBody, &c, &ledger, [&] {
    c.drainedAt.store(c.handled.load());
    hookTid.store(static_cast<pid_t>(gettid()));
  }), 0);
  // With block set before posting, the first message parks in the body, so the other 99 are still
  // queued when Stop is called.
  c.block.store(true);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Post(task, kWorkEvent), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    c.block.store(false);
  });
  // The 5000 bound outlasts the 50 ms release plus 100 short messages, so the stop must drain and
  // end.
  EXPECT_EQ(task.Stop(5000), CEngineTask::StopResult::kEnded);
  release.join();
  EXPECT_EQ(c.handled.load(), 100) << "every message posted before the stop was handled";
  EXPECT_EQ(c.drainedAt.load(), 100) << "the hook runs after the queue, not before";
  EXPECT_EQ(hookTid.load(), c.tid.load()) << "the hook runs on the task's thread";
  EXPECT_TRUE(task.Ended());
  EXPECT_TRUE(ledger.WaitAll(0)) << "the ledger sees the thread gone";
  EXPECT_EQ(task.Task(), nullptr);
}

TEST(EngineTask, NamesItsThread) {
  Counter c;
  CEngineTask task("tTest", "dl-123456789012345");
  ASSERT_EQ(task.Start(0, 10, &CountingBody, &c, nullptr), 0);
  for (int i = 0; i < 200 && c.tid.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(c.tid.load(), 0);
  // The expected name is the first 15 of the 19 requested characters.
  EXPECT_EQ(ThreadName(c.tid.load()), "dl-123456789012") << "cut to the 15 characters the system keeps";
  task.Stop();
}

TEST(EngineTask, OverrunIsReportedAndTheLedgerKeepsWhatTheThreadUses) {
  Counter c;
  CThreadLedger ledger;
  auto used = std::make_shared<int>(7);
  std::weak_ptr<int> watch = used;
  {
    CEngineTask task("tTest", "slow-task");
    ASSERT_EQ(task.Start(0, 10, &CountingBody, &c, &ledger), 0);
    c.block.store(true);
    ASSERT_EQ(Post(task, kWorkEvent), 0);
    std::this_thread::sleep_for(20ms);  // the body is inside its slow message now
    // The body may wait up to 5 s, so a 100 ms bound cannot end the thread.
    EXPECT_EQ(task.Stop(100), CEngineTask::StopResult::kOverran);
    EXPECT_FALSE(task.Ended());
    // used is moved in, so the ledger holds the last reference and the weak_ptr shows when it lets
    // go.
    ledger.KeepUntilEnded("slow-task", task.EndState(), std::move(used));
    EXPECT_FALSE(ledger.WaitAll(50)) << "the life would be kept";
    // The thread's own entry, and the one that holds what it uses.
    EXPECT_EQ(ledger.Running(), (std::vector<std::string>{"slow-task", "slow-task"}));
    EXPECT_FALSE(watch.expired()) << "nothing the thread uses is freed under it";
    c.block.store(false);
    EXPECT_TRUE(ledger.WaitAll(5000)) << "it ends by itself once its message returns";
  }
  // Called only for the sweep it does; the list it returns is ignored.
  ledger.Running();  // sweeps the ended entry
  EXPECT_TRUE(watch.expired()) << "and what it kept is let go then";
  // One is the only message ever posted, so this checks the parked one finished and nothing queued
  // behind it ran.
  EXPECT_EQ(c.handled.load(), 1) << "no message runs after a forced stop";
}

TEST(EngineTask, StopOnItsOwnThreadOnlyAsks) {
  struct Self {
    CEngineTask* task = nullptr;
    std::atomic<int> result{-1};
  } self;
  CEngineTask task("tTest", "self-stop");
  self.task = &task;
  auto body = [](TeeMsg* msg, void* user) {
    auto* s = static_cast<Self*>(user);
    // A thread cannot wait for its own end, so Stop here can only ask and return at once.
    if (msg->event == kWorkEvent) s->result.store(static_cast<int>(s->task->Stop(1000)));
    tee_msg_free(msg);
    return 0;
  };
  ASSERT_EQ(task.Start(0, 10, body, &self, nullptr), 0);
  ASSERT_EQ(Post(task, kWorkEvent), 0);
  // Polls for up to 400 × 5 ms = 2 s.
  for (int i = 0; i < 400 && !task.Ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(self.result.load(), static_cast<int>(CEngineTask::StopResult::kAsked));
  EXPECT_TRUE(task.Ended()) << "the loop ended after that message";
}

}  // namespace
