#pragma once
// Tasks: threads that own a bounded message queue and a task id, kept in one process-wide
// task table. Work reaches a task only as messages, so a task's data is touched only on
// its own thread.
//
// A message-loop task calls body(message, user data) for every message; the body frees
// the message and returns TEE_TASK_EXIT_CODE to end the loop. TEE_EVENT_TASK_INIT is
// always its first message. A plain task calls entry(user data) once.
//
// Stopping: tee_task_stop posts TEE_EVENT_TASK_EXIT (which overtakes queued messages) and
// raises the task's stop counter, so the loop ends after the next message even when the
// body never asks to. Forced deletion cannot kill a thread here: it raises the stop
// counter, interrupts the queue (waking the thread) and joins it for at most
// kTeeTaskForcedJoinMs. A thread that does not end in time is detached; it keeps its own
// reference to the task record and queue, so nothing it touches is freed under it, and
// once its current body call returns it runs no more task code. (A body blocked outside
// the runtime keeps running until it returns; nothing here can end it earlier.)
//
// Thread safety: every function may be called from any thread. TeeTask records are owned
// by the table and by their thread; a TeeTask* from tee_task_find stays valid only while
// the task lives.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/tee_msg.h"
#include "runtime/tee_msg_q.h"
#include "runtime/tee_thread.h"

constexpr uint32_t TEE_TASK_AUTO_ID_BASE = 0x3000;
constexpr uint32_t TEE_TASK_DEFAULT_QUEUE = 1000;
constexpr int32_t kTeeTaskForcedJoinMs = 1000;

using TeeTaskBody = int (*)(TeeMsg* msg, void* user_data);
using TeeTaskEntry = void (*)(void* user_data);

struct TeeTask : std::enable_shared_from_this<TeeTask> {
  TeeTask(uint32_t task_id, uint32_t queue_len) : id(task_id), queue(queue_len) {}

  const uint32_t id;
  std::unique_ptr<TeeThread> thread;  // set once at creation, under the table lock
  std::atomic<pid_t> os_thread_id{0};
  TeeMsgQ queue;
  std::string name;
  std::atomic<int32_t> stop_requests{0};
  std::atomic<bool> killed{false};  // forced deletion: no body call after this is seen
  TeeTaskBody body = nullptr;
  TeeTaskEntry entry = nullptr;
  void* user_data = nullptr;
};

// 0, or -1 (no body, id in use, thread creation failed). Queue length 0 means 1000.
int tee_task_create(uint32_t id, const char* name, TeeTaskBody body, void* user_data, uint32_t stack_hint,
                    uint32_t queue_len);
// The new id (from TEE_TASK_AUTO_ID_BASE up, skipping ids in use), or 0 on failure.
uint32_t tee_task_create_auto(const char* name, TeeTaskBody body, void* user_data, uint32_t stack_hint,
                              uint32_t queue_len);
// Plain tasks; the priority is accepted and not used. Queue length 0 means 1000.
int tee_thread_task_create(uint32_t id, const char* name, TeeTaskEntry entry, void* user_data,
                           uint32_t stack_hint, int priority, uint32_t queue_len);
// Stack hint 65536, priority 100, queue length 2. The new id, or 0 on failure.
uint32_t tee_thread_task_create_auto(const char* name, TeeTaskEntry entry, void* user_data);

TeeTask* tee_task_find(uint32_t id);
std::shared_ptr<TeeTask> tee_task_find_shared(uint32_t id);

// 0; -1 when there is no such task or no message; -2 when its queue is full. On a non-zero
// result the caller still owns the message. Exit and timer events are sent urgently.
int tee_task_send_msg(TeeMsg* msg, uint32_t task_id);
// The same for a task record the caller knows to be alive.
int tee_task_post_msg(TeeMsg* msg, TeeTask* task);

// While one lives on a thread, ordinary posts from that thread wake their receiving task once
// per batch instead of once per message. A thread that hands over a burst (a read of many
// datagrams) would otherwise switch to the receiver and back for every message. The wake-ups
// go out when the last batch on the thread ends, after every 16 deferred posts, and at once
// when a queue is half full or more than eight tasks are involved.
class TeePostBatch {
 public:
  TeePostBatch();
  ~TeePostBatch();
  TeePostBatch(const TeePostBatch&) = delete;
  TeePostBatch& operator=(const TeePostBatch&) = delete;
};
// Receives from a task's queue (plain tasks read their own this way). 0 or -1.
int tee_task_recv_msg(uint32_t task_id, TeeMsg** out, int32_t timeout_ms);

// Ends a task (see above) and waits for it, at most about 10 s before it force-deletes it.
// Called on the task's own thread it only asks, and returns at once. Returns 0.
int tee_task_stop(uint32_t task_id);
// Forced deletion; 0, or -1 when unknown.
int tee_task_delete(uint32_t task_id);
// The same for a record the caller holds: safe when the id may already name a newer task.
void tee_task_delete_record(const std::shared_ptr<TeeTask>& task);
// Force-deletes every task and resets the table. Returns 0.
int tee_task_deinit();

// Id of the calling thread's task, 0 for a thread that is no task.
uint32_t tee_task_current_id();
// True when the calling task has been asked to stop (for plain tasks that loop).
bool tee_task_should_stop();
void tee_task_list_print();
