/*
 * Runs the callback thread. Post copies each delivery into one task message: a Delivery head
 * followed by `room` bytes of data. Body runs on the task's thread, unpacks the message, calls the
 * host inside a CHostCallbackScope and then runs the reply if there is one. Post allocates the
 * reply on the heap, and whichever side ends the message's life deletes it.
 */
#include "node/host_callback_queue.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "node/host_callback_scope.h"
#include "runtime/console_sink.h"

namespace {

constexpr uint32_t kDeliveryEvent = 0x0301;

// The head of a delivery's payload; the data follows it.
struct Delivery {
  uint32_t code;
  int32_t key;
  int32_t len;
  uint32_t room;
  CHostCallbackQueue::Reply* reply;  // owned; null without one
};

}  // namespace

int CHostCallbackQueue::Start(FCallBackFunc callback, CThreadLedger* ledger) {
  if (!callback) return -1;
  m_Callback = callback;
  return m_Task.Start(0, kQueueLength, &CHostCallbackQueue::Body, this, ledger);
}

int CHostCallbackQueue::Post(uint32_t code, const void* data, int32_t len, int32_t key, Reply reply, uint32_t room) {
  // A negative length, or a positive length with null data, is sent as an empty delivery rather
  // than refused.
  if (len < 0 || (len > 0 && !data)) len = 0;
  // Example: len 40 and room 0 give the host a 40-byte buffer.
  room = std::max(room, static_cast<uint32_t>(len));
  std::shared_ptr<TeeTask> task = m_Task.Task();
  if (!task || room > kMaxData) {
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  TeeMsg* msg = tee_msg_alloc(static_cast<uint32_t>(sizeof(Delivery) + room));
  // A failed allocation returns -1 without counting a drop.
  if (!msg) return -1;
  msg->event = kDeliveryEvent;
  auto* d = reinterpret_cast<Delivery*>(tee_msg_data(msg));
  d->code = code;
  d->key = key;
  d->len = len;
  d->room = room;
  // If this allocation fails, the delivery still goes out, only without its reply.
  d->reply = reply ? new (std::nothrow) Reply(std::move(reply)) : nullptr;
  if (len > 0) std::memcpy(tee_msg_data(msg) + sizeof(Delivery), data, static_cast<size_t>(len));
  // A refused post never ran the reply, so the reply is deleted here together with the message.
  if (tee_task_post_msg(msg, task.get()) != 0) {
    delete d->reply;
    tee_msg_free(msg);
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    TEE_CONSOLE("host callback %u dropped: the callback queue is full\n", code);
    return -1;
  }
  return 0;
}

CEngineTask::StopResult CHostCallbackQueue::Stop(uint32_t waitMs) { return m_Task.Stop(waitMs); }

int CHostCallbackQueue::Body(TeeMsg* msg, void* user) {
  auto* self = static_cast<CHostCallbackQueue*>(user);
  // Any other event, or a message too short for the head, is only freed.
  if (msg->event == kDeliveryEvent && msg->len >= sizeof(Delivery)) {
    auto* d = reinterpret_cast<Delivery*>(tee_msg_data(msg));
    // The unique_ptr deletes the reply after it runs, on every path.
    std::unique_ptr<Reply> reply(d->reply);
    uint8_t* data = tee_msg_data(msg) + sizeof(Delivery);
    int rc;
    {
      CHostCallbackScope inCallback;
      // The host gets null data when room is 0.
      rc = self->m_Callback(d->code, d->room > 0 ? data : nullptr, d->len, d->key);
    }
    if (reply && *reply) (*reply)(rc, data, d->len);
  }
  tee_msg_free(msg);
  return 0;
}
