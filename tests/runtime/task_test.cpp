/*
 * Tests the task runtime: bounded message queues with an urgent path, tasks that run a body for
 * each message, plain thread tasks that read their own queue, batched posts, id allocation, stop
 * and forced delete, and the semaphore, mutex, atomic and thread-join primitives. Msg and Code
 * allocate and consume messages, and Recorder with RecorderBody is the body most task tests use:
 * it logs every event and blocks inside message code 100 until the test gives its semaphore, which
 * lets a test pile messages behind a busy task. A message passed to a successful send belongs to
 * the queue, while a refused one stays with the caller, so the tests hold those in TeeMsgPtr.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/tee_atomic.h"
#include "runtime/tee_msg_q.h"
#include "runtime/tee_mutex.h"
#include "runtime/tee_semaphore.h"
#include "runtime/tee_task.h"
#include "runtime/tee_thread.h"
#include "runtime/tee_time.h"

namespace {

// Allocates a message with a 4-byte payload; event 1 serves as an ordinary message and code tells
// such messages apart.
TeeMsg* Msg(uint32_t event, uint32_t code = 0) {
  TeeMsg* m = tee_msg_alloc(4);
  m->event = event;
  m->code = code;
  return m;
}

// Consumes the message: it is freed after its code is read, so the caller must not touch it
// afterwards.
uint32_t Code(TeeMsg* m) {
  uint32_t c = m->code;
  tee_msg_free(m);
  return c;
}

TEST(MsgQueue, FullQueueRefusesAndUrgentGoesFirst) {
  // A queue of capacity zero is refused.
  EXPECT_EQ(tee_create_msg_Q(0), nullptr);
  TeeMsgQ* q = tee_create_msg_Q(3);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(tee_msgQsend(q, Msg(1, 1)), 0);
  ASSERT_EQ(tee_msgQsend(q, Msg(1, 2)), 0);
  // The urgent send takes the third slot, so the capacity-3 queue is now full.
  ASSERT_EQ(tee_msgQsend_urgent(q, Msg(TEE_EVENT_TASK_EXIT, 9)), 0);
  TeeMsgPtr refused(Msg(1, 4));
  // -2 means full and -1 a null queue; in every case refused stays owned by the TeeMsgPtr and is
  // freed when it goes out of scope.
  EXPECT_EQ(tee_msgQsend(q, refused.get()), -2) << "the caller keeps a refused message";
  EXPECT_EQ(tee_msgQsend_urgent(q, refused.get()), -2);
  EXPECT_EQ(tee_msgQsend(nullptr, refused.get()), -1);

  TeeMsg* m = nullptr;
  std::vector<uint32_t> order;
  while (tee_msgQrecv(q, &m, 0) == 0) order.push_back(Code(m));
  // The urgent message is received first although it was sent last, and the ordinary ones follow
  // in send order.
  EXPECT_EQ(order, (std::vector<uint32_t>{9, 1, 2}));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tee_msgQrecv(q, &m, 0), -1) << "timeout 0 on an empty queue";
  // A 30 ms wait on the empty queue also ends in -1; both calls together must take under 2 s.
  EXPECT_EQ(tee_msgQrecv(q, &m, 30), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  tee_msgQsend(q, Msg(1, 5));
  tee_delete_msg_Q(q);  // frees the message still queued (checked by the sanitizer build)
}

// Records the events a task sees; blocks on its first ordinary message until released.
struct Recorder {
  std::mutex mutex;
  std::vector<uint32_t> events;  // event, or code for ordinary messages
  // Starts at 0 with a maximum of 1, so Take blocks until the test gives exactly once.
  TeeSemaphore release{0, 1};
  // Set just before the body blocks, so WaitFor knows the task thread is held inside message 100.
  std::atomic<bool> blocking{false};
  std::atomic<uint32_t> self_id{0};
  std::atomic<uint32_t> src_of_last{0};
  // When false the body answers the exit event with 0 and keeps running, which shows that
  // tee_task_stop ends the task anyway.
  bool obey_exit = true;
};

// Runs on the task thread for each message. It copies the fields it needs and frees the message
// before logging, and returns TEE_TASK_EXIT_CODE only for the exit event while obey_exit is set.
int RecorderBody(TeeMsg* msg, void* user) {
  auto* r = static_cast<Recorder*>(user);
  uint32_t event = msg->event, code = msg->code;
  r->self_id = tee_task_current_id();
  r->src_of_last = msg->src_task;
  tee_msg_free(msg);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    // Ordinary messages (event 1) are logged by code and others by event, so a log such as {INIT,
    // 100, EXIT} mixes the two.
    r->events.push_back(event == 1 ? code : event);
  }
  if (event == 1 && code == 100) {
    r->blocking = true;
    r->release.Take(-1);
  }
  return event == TEE_EVENT_TASK_EXIT && r->obey_exit ? TEE_TASK_EXIT_CODE : 0;
}

void WaitFor(const std::atomic<bool>& flag) {
  // Polls up to 1000 times at 2 ms, about two seconds, and fails the test if the flag is still
  // unset.
  for (int i = 0; i < 1000 && !flag.load(); ++i) tee_sleep(2);
  ASSERT_TRUE(flag.load());
}

TEST(Task, InitComesFirstAndExitOvertakesQueuedMessages) {
  Recorder r;
  uint32_t id = tee_task_create_auto("recorder", RecorderBody, &r, 0, 0);
  ASSERT_NE(id, 0u);
  // The shared pointer keeps the task record, and so its thread, reachable after the task has left
  // the registry.
  std::shared_ptr<TeeTask> task = tee_task_find_shared(id);
  ASSERT_TRUE(task);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 100), id), 0);
  WaitFor(r.blocking);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 101), id), 0);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 102), id), 0);
  TeeMsg* exit_msg = Msg(TEE_EVENT_TASK_EXIT);
  // Sent last, yet the expected log shows the exit handled right after 100: it overtakes 101 and
  // 102, which are never delivered.
  ASSERT_EQ(tee_task_send_msg(exit_msg, id), 0);
  r.release.Give();
  // Join succeeds once the body has returned the exit code and the thread has ended within 5000
  // ms.
  ASSERT_TRUE(task->thread->Join(5000)) << "the body ends it";
  EXPECT_EQ(tee_task_find(id), nullptr);
  EXPECT_EQ(r.events, (std::vector<uint32_t>{TEE_EVENT_TASK_INIT, 100, TEE_EVENT_TASK_EXIT}));
  EXPECT_EQ(r.self_id, id);
  EXPECT_EQ(r.src_of_last, 0u) << "sent from a thread that is no task";
  EXPECT_EQ(tee_task_find(id), nullptr);
  TeeMsgPtr late(Msg(1));
  // Once the task is gone, sends to its id fail with -1, and so does a null message.
  EXPECT_EQ(tee_task_send_msg(late.get(), id), -1);
  EXPECT_EQ(tee_task_send_msg(nullptr, id), -1);
}

TEST(Task, FullTaskQueueReturnsMinusTwo) {
  Recorder r;
  // With a queue length of 2, messages 1 and 2 fill it while the body is held in 100, so message 3
  // is refused with -2.
  uint32_t id = tee_task_create_auto("small", RecorderBody, &r, 0, 2);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 100), id), 0);
  WaitFor(r.blocking);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 1), id), 0);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 2), id), 0);
  TeeMsgPtr third(Msg(1, 3));
  EXPECT_EQ(tee_task_send_msg(third.get(), id), -2);
  r.release.Give();
  // The body is released first so it can return from message 100 before the stop.
  tee_task_stop(id);
}

// Posts inside a batch wake the receiver late, but never lose a message or leave it asleep
// in front of a queue that the batch has filled.
TEST(Task, BatchedPostsAllArriveInOrder) {
  // 1000 leaves room for all 40 posts; 4 makes the poster meet -2 and retry while the batch still
  // holds back wake-ups, so the receiver must be woken anyway.
  for (uint32_t queue_len : {1000u, 4u}) {
    Recorder r;
    uint32_t id = tee_task_create_auto("batched", RecorderBody, &r, 0, queue_len);
    ASSERT_NE(id, 0u);
    {
      TeePostBatch outer;
      TeePostBatch inner;  // batches nest; the wake-ups go out when the outer one ends
      for (uint32_t code = 1; code <= 40; ++code) {
        TeeMsg* m = Msg(1, code);
        int rc = -2;
        for (int tries = 0; tries < 2000 && rc == -2; ++tries) {
          // The task is looked up again on each try; on -2 the loop sleeps 1 ms and retries, up to
          // 2000 times.
          rc = tee_task_post_msg(m, tee_task_find(id));
          if (rc == -2) tee_sleep(1);
        }
        ASSERT_EQ(rc, 0) << "queue " << queue_len << " code " << code;
      }
    }
    std::vector<uint32_t> expected{TEE_EVENT_TASK_INIT};
    for (uint32_t code = 1; code <= 40; ++code) expected.push_back(code);
    auto arrived = [&r] {
      std::lock_guard<std::mutex> lock(r.mutex);
      return r.events.size();
    };
    // Waits up to about two seconds for INIT plus the 40 codes.
    for (int i = 0; i < 1000 && arrived() < expected.size(); ++i) tee_sleep(2);
    tee_task_stop(id);
    // Only a prefix of the expected length is compared, so events logged after the last code, such
    // as the exit sent by stop, do not count.
    EXPECT_EQ(std::vector<uint32_t>(r.events.begin(), r.events.begin() + std::min(r.events.size(), expected.size())),
              expected)
        << "queue " << queue_len;
  }
}

TEST(Task, StopEndsABodyThatNeverAsksToEnd) {
  Recorder r;
  r.obey_exit = false;
  uint32_t id = tee_task_create_auto("stubborn", RecorderBody, &r, 0, 0);
  ASSERT_NE(id, 0u);
  auto start = std::chrono::steady_clock::now();
  // The stop succeeds and removes the task although the body never returns the exit code.
  EXPECT_EQ(tee_task_stop(id), 0);
  EXPECT_EQ(tee_task_find(id), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "ended by stop_requests";
  EXPECT_EQ(tee_task_stop(id), 0) << "stopping an unknown task is harmless";
}

TEST(Task, IdsAreUniqueAndAutomaticIdsSkipTakenOnes) {
  Recorder r1, r2, r3, r4;
  uint32_t a = tee_task_create_auto("a", RecorderBody, &r1, 0, 0);
  ASSERT_GE(a, TEE_TASK_AUTO_ID_BASE);
  // a + 1 is taken with a fixed id, so the next automatic id has to skip it.
  ASSERT_EQ(tee_task_create(a + 1, "fixed", RecorderBody, &r2, 0, 0), 0);
  EXPECT_EQ(tee_task_create(a + 1, "again", RecorderBody, &r3, 0, 0), -1) << "id in use";
  // A task without a body is refused.
  EXPECT_EQ(tee_task_create(513, "no body", nullptr, nullptr, 0, 0), -1);
  uint32_t b = tee_task_create_auto("b", RecorderBody, &r4, 0, 0);
  // b == a + 2 shows that automatic allocation stepped over the fixed id.
  EXPECT_EQ(b, a + 2);
  EXPECT_EQ(tee_task_find(a + 1)->name, "fixed");
  for (uint32_t id : {a, a + 1, b}) tee_task_stop(id);
}

TEST(Task, ForcedDeleteRunsNoMoreTaskCodeEvenWhenTheJoinTimesOut) {
  static Recorder stuck;  // the detached thread may still read it after the test returns
  Recorder* r = &stuck;
  uint32_t id = tee_task_create_auto("stuck", RecorderBody, r, 0, 0);
  ASSERT_NE(id, 0u);
  std::shared_ptr<TeeTask> task = tee_task_find_shared(id);
  ASSERT_TRUE(task);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 100), id), 0);
  WaitFor(r->blocking);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 7), id), 0);
  EXPECT_EQ(tee_task_delete(id), 0);  // waits kTeeTaskForcedJoinMs, then leaves the thread
  EXPECT_EQ(tee_task_find(id), nullptr);
  // Deleting an unknown id gives -1, unlike tee_task_stop, which returns 0.
  EXPECT_EQ(tee_task_delete(id), -1);
  // Releasing the held body after the delete lets its thread finish; message 7 must still not run.
  r->release.Give();
  // Once its thread has ended it can run no more task code: then the record is final.
  ASSERT_TRUE(task->thread->Join(5000));
  std::lock_guard<std::mutex> lock(r->mutex);
  EXPECT_EQ(r->events, (std::vector<uint32_t>{TEE_EVENT_TASK_INIT, 100})) << "message 7 is never delivered";
}

struct PlainState {
  std::atomic<uint32_t> got{0};
  std::atomic<bool> stopped{false};
};

// A plain task drives its own loop: receiving with a 50 ms timeout means tee_task_should_stop is
// checked at least that often.
void PlainEntry(void* user) {
  auto* s = static_cast<PlainState*>(user);
  uint32_t self = tee_task_current_id();
  while (!tee_task_should_stop()) {
    TeeMsg* m = nullptr;
    if (tee_task_recv_msg(self, &m, 50) == 0) {
      if (m->event == 1) s->got = m->code;
      tee_msg_free(m);
    }
  }
  s->stopped = true;
}

TEST(Task, PlainTaskReadsItsOwnQueueAndStopsWhenAsked) {
  PlainState s;
  uint32_t id = tee_thread_task_create_auto("plain", PlainEntry, &s);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(tee_task_send_msg(Msg(1, 42), id), 0);
  for (int i = 0; i < 1000 && s.got != 42; ++i) tee_sleep(2);
  EXPECT_EQ(s.got, 42u);
  tee_task_stop(id);
  // stopped is already true when tee_task_stop returns, so stop waits for the entry function to
  // return.
  EXPECT_TRUE(s.stopped);
  // The test thread is not a task, so its id is 0.
  EXPECT_EQ(tee_task_current_id(), 0u);
  TeeMsg* m = nullptr;
  // After the stop the task's queue can no longer be read.
  EXPECT_EQ(tee_task_recv_msg(id, &m, 0), -1);
}

TEST(Sync, SemaphoreMutexAtomicsAndThreadJoin) {
  TeeSemaphore* s = tee_sem_create(0);
  // With a count of 0, a zero timeout returns TEE_WAIT_TIMEOUT at once.
  EXPECT_EQ(tee_sem_take(s, 0), TEE_WAIT_TIMEOUT);
  EXPECT_EQ(tee_sem_give(s), 0);
  EXPECT_EQ(tee_sem_take(s, -1), 0);
  tee_sem_delete(s);
  s = tee_sem_create(1);
  EXPECT_EQ(tee_sem_give(s), -1) << "maximum equals a non-zero initial count";
  tee_sem_delete(s);
  EXPECT_EQ(tee_sem_take(nullptr, 0), -1);

  TeeMutex* m = tee_mutex_init(TEE_MUTEX_FULL);
  EXPECT_EQ(tee_mutex_lock(m), 0);
  // TEE_MUTEX_FULL may be locked twice by the same thread, which then needs two unlocks.
  EXPECT_EQ(tee_mutex_lock(m), 0) << "recursive";
  tee_mutex_unlock(m);
  tee_mutex_unlock(m);
  tee_mutex_destroy(m);

  int32_t v = 5;
  // Add and sub return the new value: 5 + 3 = 8, then 8 - 8 = 0.
  EXPECT_EQ(tee_atomic_add(&v, 3), 8);
  EXPECT_EQ(tee_atomic_sub(&v, 8), 0);
  // Increment takes 0 to 1 and returns 0 because the result is not zero; decrement takes 1 back to
  // 0 and returns 1.
  EXPECT_EQ(tee_atomic_inc_and_test(&v), 0);
  EXPECT_EQ(tee_atomic_dec_and_test(&v), 1);
  // The arguments are the new value, then the expected one, and the old value is returned: v is 0,
  // so it becomes 7; the next call expects 0, finds 7 and changes nothing.
  EXPECT_EQ(tee_atomic_cmpxchg(&v, 7, 0), 0);
  EXPECT_EQ(tee_atomic_cmpxchg(&v, 9, 0), 7) << "no exchange when the value differs";
  EXPECT_EQ(v, 7);

  TeeSemaphore gate(0, 1);
  // The thread blocks on gate until Give, so the first 20 ms join times out with -1.
  TeeThread* t = TaskCreate(0, [](void* g) { static_cast<TeeSemaphore*>(g)->Take(-1); }, &gate);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tee_thread_join(t, 20), -1) << "still running";
  gate.Give();
  EXPECT_EQ(tee_thread_join(t, 5000), 0);
  tee_thread_close(t);
}

}  // namespace
