/*
 * Runs tasks as threads kept in a process-wide table of shared records. CreateTask registers a
 * record, queues the init message for message-loop tasks and starts a thread running
 * RunMessageLoop or RunPlainTask; both end in FinishTask, which unlinks the record. Senders look a
 * task up by id under the table lock and post into its queue, and TeePostBatch lets a thread delay
 * the receivers' wake-ups. Stopping escalates from exit messages and a stop counter, through timed
 * joins, to forced deletion that interrupts the queue. The table and the thread's lambda each hold
 * a reference, so a detached thread keeps its record alive.
 */
#include "runtime/tee_task.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "runtime/console_sink.h"
#include "runtime/no_destructor.h"
#include "runtime/tee_timer.h"

namespace {

// 99 rounds of 100 ms give about 10 s before forced deletion.
constexpr int kStopRounds = 99;
constexpr int32_t kStopRoundMs = 100;

struct TaskTable {
  std::mutex mutex;
  std::vector<std::shared_ptr<TeeTask>> tasks;  // guarded by mutex, in creation order
  uint32_t next_auto_id = TEE_TASK_AUTO_ID_BASE;  // guarded by mutex
  // initialised is atomic so tee_task_list_print can check it before taking the lock.
  std::atomic<bool> initialised{false};
  std::atomic<bool> stopping{false};
};

TaskTable& Table() {
  static NoDestructor<TaskTable> table;
  return *table;
}

// EnterTask sets this on each task thread; tee_task_current_id and the source ids of messages are
// read from it.
thread_local TeeTask* t_current = nullptr;

// Precondition: the table mutex is held.
std::shared_ptr<TeeTask> FindLocked(TaskTable& table, uint32_t id) {
  for (const auto& t : table.tasks) {
    // A linear scan; ids stay unique because CreateTask refuses an id that is taken.
    if (t->id == id) return t;
  }
  return nullptr;
}

// Precondition: the table mutex is held. Removes task when it is still in the table.
bool UnlinkLocked(TaskTable& table, const TeeTask* task) {
  auto it = std::find_if(table.tasks.begin(), table.tasks.end(),
                         [task](const std::shared_ptr<TeeTask>& t) { return t.get() == task; });
  if (it == table.tasks.end()) return false;
  table.tasks.erase(it);
  return true;
}

// Last steps of every task thread: leave the table, drop what is still queued.
void FinishTask(const std::shared_ptr<TeeTask>& task) {
  TaskTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    UnlinkLocked(table, task.get());
  }
  // No body runs after this point, so the messages still queued are discarded.
  task->queue.Interrupt();
  task->queue.Clear();
  // From here on, calls on this thread report it as a thread that is no task.
  t_current = nullptr;
}

void EnterTask(TeeTask* task) {
  t_current = task;
  // The kernel thread id is stored only for tee_task_list_print.
  task->os_thread_id.store(static_cast<pid_t>(syscall(SYS_gettid)));
}

void RunMessageLoop(const std::shared_ptr<TeeTask>& task) {
  EnterTask(task.get());
  TaskTable& table = Table();
  // The flags are checked after each handled message, because Recv waits without limit.
  while (task->stop_requests.load() == 0 && !table.stopping.load()) {
    TeeMsg* msg = nullptr;
    if (task->queue.Recv(&msg, -1) != 0) {
      // An interrupted queue means forced deletion, so the loop ends; any other receive failure is
      // logged and the loop tries again.
      if (task->queue.interrupted()) break;
      TEE_CONSOLE_ERR("%s:__taskBody->tee_msgQrecv return error:%s", task->name.empty() ? "Unknow" : task->name.c_str(),
                      "receive failed");
      continue;
    }
    // tee_task_delete_record sets killed before it interrupts the queue, so a message that arrives
    // after that is freed and not handed to the body.
    if (task->killed.load()) {
      tee_msg_free(msg);
      break;
    }
    // Checked here, on the task's own thread, so that a timer deleted or restarted while
    // its expiry waited in this queue never reaches the body (nor the object behind it).
    if (!tee_timer_expiry_is_current(msg)) {
      tee_msg_free(msg);
      continue;
    }
    // From this call on, the body owns msg.
    if (task->body(msg, task->user_data) == TEE_TASK_EXIT_CODE) break;
  }
  FinishTask(task);
}

void RunPlainTask(const std::shared_ptr<TeeTask>& task) {
  EnterTask(task.get());
  task->entry(task->user_data);
  // When a named plain task's entry returns, that is logged as an error.
  if (!task->name.empty()) TEE_CONSOLE(" Task Error Pls Chek:%s\n", task->name.c_str());
  FinishTask(task);
}

// Creates a task with `id`, or with the next free automatic id when id is 0. Returns the
// id, or 0 on failure.
uint32_t CreateTask(uint32_t id, const char* name, TeeTaskBody body, TeeTaskEntry entry, void* user_data,
                    uint32_t queue_len) {
  // A task needs a body or an entry; when both are set, the thread runs the message loop.
  if (!body && !entry) return 0;
  TaskTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The first creation after startup or tee_task_deinit clears stopping, so new loops can run.
  if (!table.initialised.load()) {
    table.initialised.store(true);
    table.stopping.store(false);
  }
  if (id == 0) {
    while (FindLocked(table, table.next_auto_id) || table.next_auto_id == 0) ++table.next_auto_id;
    id = table.next_auto_id;
  } else if (FindLocked(table, id)) {
    return 0;
  }
  auto task = std::make_shared<TeeTask>(id, queue_len ? queue_len : TEE_TASK_DEFAULT_QUEUE);
  if (name) task->name = name;
  task->body = body;
  task->entry = entry;
  task->user_data = user_data;
  if (body) {
    // Queued before the thread exists so that it is always the first message.
    TeeMsg* init = tee_msg_alloc(0);
    // Returning here drops the record before it joins the table.
    if (!init) return 0;
    init->event = TEE_EVENT_TASK_INIT;
    init->src_task = t_current ? t_current->id : 0;
    init->dst_task = id;
    task->queue.Send(init, false);
  }
  // The lambda captures task by value, so the thread holds its own reference. The table lock is
  // held until CreateTask returns, so the thread's FinishTask cannot unlink the record earlier.
  table.tasks.push_back(task);
  task->thread = TeeThread::Start([task] {
    if (task->body) {
      RunMessageLoop(task);
    } else {
      RunPlainTask(task);
    }
  });
  // If the thread cannot start, the record is taken back out of the table and creation reports 0.
  if (!task->thread) {
    UnlinkLocked(table, task.get());
    return 0;
  }
  TEE_CONSOLE("Thread=================================================================\n");
  return id;
}

TeeMsg* NewExitMsg() {
  TeeMsg* msg = tee_msg_alloc(0);
  if (msg) msg->event = TEE_EVENT_TASK_EXIT;
  return msg;
}

void SendExit(uint32_t task_id) {
  TeeMsg* msg = NewExitMsg();
  // A failed send leaves the message with the caller, so it is freed here.
  if (msg && tee_task_send_msg(msg, task_id) != 0) tee_msg_free(msg);
}

}  // namespace

int tee_task_create(uint32_t id, const char* name, TeeTaskBody body, void* user_data, uint32_t /*stack_hint*/,
                    uint32_t queue_len) {
  // This function needs an explicit, non-zero id; id 0 goes through tee_task_create_auto.
  if (!body || id == 0) return -1;
  return CreateTask(id, name, body, nullptr, user_data, queue_len) ? 0 : -1;
}

uint32_t tee_task_create_auto(const char* name, TeeTaskBody body, void* user_data, uint32_t /*stack_hint*/,
                              uint32_t queue_len) {
  if (!body) return 0;
  return CreateTask(0, name, body, nullptr, user_data, queue_len);
}

int tee_thread_task_create(uint32_t id, const char* name, TeeTaskEntry entry, void* user_data,
                           uint32_t /*stack_hint*/, int /*priority*/, uint32_t queue_len) {
  if (!entry || id == 0) return -1;
  return CreateTask(id, name, nullptr, entry, user_data, queue_len) ? 0 : -1;
}

uint32_t tee_thread_task_create_auto(const char* name, TeeTaskEntry entry, void* user_data) {
  if (!entry) return 0;
  return CreateTask(0, name, nullptr, entry, user_data, 2);
}

std::shared_ptr<TeeTask> tee_task_find_shared(uint32_t id) {
  TaskTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return FindLocked(table, id);
}

// The shared_ptr is dropped on return, so the pointer stays valid only while the table or the
// task's thread still holds the record.
TeeTask* tee_task_find(uint32_t id) { return tee_task_find_shared(id).get(); }

namespace {

struct PostBatchState {
  // A batch tracks at most this many receivers; a post to a ninth receiver wakes it at once.
  static constexpr int kMaxTasks = 8;
  static constexpr int kMaxDeferred = 16;
  // depth counts the TeePostBatch objects nested on this thread; deferred counts the posts not yet
  // woken since the last flush.
  int depth = 0;
  int deferred = 0;
  int count = 0;
  std::shared_ptr<TeeTask> tasks[kMaxTasks];  // kept alive until they are woken
};

thread_local PostBatchState t_batch;

void WakeBatch() {
  for (int i = 0; i < t_batch.count; ++i) {
    t_batch.tasks[i]->queue.Wake();
    // Dropping the reference after the wake lets the record of a deleted task be freed.
    t_batch.tasks[i].reset();
  }
  t_batch.count = 0;
  t_batch.deferred = 0;
}

// True when `task` is (now) among the tasks this thread's batch wakes later.
bool JoinBatch(TeeTask* task) {
  for (int i = 0; i < t_batch.count; ++i) {
    if (t_batch.tasks[i].get() == task) return true;
  }
  if (t_batch.count == PostBatchState::kMaxTasks) return false;
  // weak_from_this returns null once no shared_ptr owns the record, so a dying record is not
  // revived; the post then wakes its receiver at once.
  std::shared_ptr<TeeTask> held = task->weak_from_this().lock();
  if (!held) return false;
  t_batch.tasks[t_batch.count++] = std::move(held);
  return true;
}

}  // namespace

TeePostBatch::TeePostBatch() { ++t_batch.depth; }

TeePostBatch::~TeePostBatch() {
  if (--t_batch.depth == 0) WakeBatch();
}

int tee_task_post_msg(TeeMsg* msg, TeeTask* task) {
  if (!msg || !task) return -1;
  msg->src_task = tee_task_current_id();
  msg->dst_task = task->id;
  bool urgent = msg->event == TEE_EVENT_TASK_EXIT || msg->event == TEE_EVENT_TIMER;
  // Exit and timer events, posts outside a batch and receivers that cannot join all wake the task
  // now; only urgent events also pass true to Send.
  if (urgent || t_batch.depth == 0 || !JoinBatch(task)) return task->queue.Send(msg, urgent);
  // The third argument false queues the message without waking the receiver; WakeBatch wakes it
  // later.
  int rc = task->queue.Send(msg, false, false);
  // After 16 deferred posts every receiver is woken, so a long batch does not leave them waiting.
  if (rc == 0 && ++t_batch.deferred >= PostBatchState::kMaxDeferred) WakeBatch();
  return rc;
}

int tee_task_send_msg(TeeMsg* msg, uint32_t task_id) {
  if (!msg) return -1;
  TaskTable& table = Table();
  // The lock is held through the post, so the task cannot be unlinked between the lookup and the
  // send.
  std::lock_guard<std::mutex> lock(table.mutex);
  std::shared_ptr<TeeTask> task = FindLocked(table, task_id);
  return task ? tee_task_post_msg(msg, task.get()) : -1;
}

int tee_task_recv_msg(uint32_t task_id, TeeMsg** out, int32_t timeout_ms) {
  std::shared_ptr<TeeTask> task = tee_task_find_shared(task_id);
  if (!task) {
    TEE_CONSOLE("tee_task_recv_msg =>no this taks:%u\n", task_id);
    return -1;
  }
  return task->queue.Recv(out, timeout_ms);
}

int tee_task_stop(uint32_t task_id) {
  std::shared_ptr<TeeTask> task = tee_task_find_shared(task_id);
  // An unknown id counts as already stopped.
  if (!task) return 0;
  SendExit(task_id);
  if (task.get() == t_current) {
    // A task cannot wait for itself: its loop ends when this message handler returns.
    task->stop_requests.fetch_add(1);
    return 0;
  }
  // Each round raises the counter and sends one more exit message, in case an earlier one was
  // refused by a full queue, then joins for up to 100 ms. The loop also ends once the id no longer
  // names this record.
  for (int round = 0; round < kStopRounds && tee_task_find_shared(task_id) == task; ++round) {
    task->stop_requests.fetch_add(1);
    SendExit(task_id);
    if (task->thread->Join(kStopRoundMs)) break;
  }
  if (tee_task_find_shared(task_id) == task) {
    tee_task_delete(task_id);
    TEE_CONSOLE("[tee_task_stop]Force Delete task:%d\n", static_cast<int>(task_id));
  } else {
    // Out of the table; let its thread finish its last steps before returning.
    task->thread->Join(kTeeTaskForcedJoinMs);
  }
  return 0;
}

int tee_task_delete(uint32_t task_id) {
  std::shared_ptr<TeeTask> task = tee_task_find_shared(task_id);
  if (!task) return -1;
  tee_task_delete_record(task);
  return 0;
}

void tee_task_delete_record(const std::shared_ptr<TeeTask>& task) {
  if (!task) return;
  TaskTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    // These are set under the table lock, so lookups and the unlink see the same state.
    task->stop_requests.fetch_add(1);
    task->killed.store(true);
    UnlinkLocked(table, task.get());
  }
  // This wakes a thread blocked in Recv so it sees the interrupt and leaves its loop.
  task->queue.Interrupt();
  // On the task's own thread the join is skipped. A join that times out leaves the thread running
  // on its own reference.
  if (task->thread && !task->thread->is_current() && !task->thread->Join(kTeeTaskForcedJoinMs)) {
    TEE_CONSOLE_ERR("tee_task_delete: task %u (%s) did not end within %d ms; its thread is left to end alone\n",
                    task->id, task->name.c_str(), kTeeTaskForcedJoinMs);
  }
  // Clear runs after the join, so messages posted before the unlink are discarded too.
  task->queue.Clear();
}

int tee_task_deinit() {
  TaskTable& table = Table();
  // One id is taken at a time and the lock is released before the delete, because tee_task_delete
  // takes the same lock and waits for threads whose FinishTask needs it.
  for (;;) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(table.mutex);
      if (table.tasks.empty()) break;
      id = table.tasks.front()->id;
    }
    tee_task_delete(id);
  }
  // stopping makes any detached loop still running leave at its next check.
  table.stopping.store(true);
  table.initialised.store(false);
  return 0;
}

uint32_t tee_task_current_id() { return t_current ? t_current->id : 0; }

// tee_task_stop and forced deletion both raise stop_requests.
bool tee_task_should_stop() { return t_current && t_current->stop_requests.load() != 0; }

void tee_task_list_print() {
  TaskTable& table = Table();
  if (!table.initialised.load()) return;
  std::lock_guard<std::mutex> lock(table.mutex);
  TEE_CONSOLE("\n======================================TASK LIST========================================\n");
  int lines = 0;
  for (const auto& t : table.tasks) {
    uint32_t used = t->queue.size();
    TEE_CONSOLE("Task id:[0x%-8x] Thread id:0x%-6x MsgQ_len:[%d-%-4d]\tTask  name:%s \n", t->id,
           static_cast<unsigned>(t->os_thread_id.load()), static_cast<int>(used),
           static_cast<int>(t->queue.capacity() - used), t->name.c_str());
    ++lines;
  }
  const void* timer_handle = nullptr;
  pid_t timer_tid = 0;
  // A line for the timer thread is added only when tee_timer_thread_info reports one.
  if (tee_timer_thread_info(&timer_handle, &timer_tid)) {
    TEE_CONSOLE("Task id:[0x%-8p] Thread id:0x%-6x \tTask  name:%s\n", timer_handle, static_cast<unsigned>(timer_tid),
           "Timer Thread");
    ++lines;
  }
  TEE_CONSOLE("======================================Total :%d========================================\n", lines);
}
