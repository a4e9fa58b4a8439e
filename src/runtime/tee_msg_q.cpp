/*
 * Implements message allocation and TeeMsgQ, a fixed ring of message pointers guarded by one
 * mutex, with a condition variable that senders signal and the receiver waits on. Urgent sends go
 * just before the head, ordinary ones after the last queued message, and Recv always takes from
 * the head.
 */
#include "runtime/tee_msg_q.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "runtime/tee_atomic.h"

TeeMsg* tee_msg_alloc(uint32_t len) {
  auto* msg = static_cast<TeeMsg*>(tee_get_mem(sizeof(TeeMsg) + size_t{len}));
  if (msg) msg->len = len;
  return msg;
}

void tee_msg_free(TeeMsg* msg) { tee_free_mem(msg); }

TeeMsgQ::TeeMsgQ(uint32_t capacity) : capacity_(capacity), ring_(capacity, nullptr) {}

TeeMsgQ::~TeeMsgQ() { Clear(); }

int TeeMsgQ::Send(TeeMsg* msg, bool urgent, bool wake) {
  {
    tovrek::MutexLock lock(&mutex_);
    if (interrupted_) return -1;
    if (count_ == capacity_) return -2;
    if (urgent) {
      // Steps the head back one slot with wrap-around: with capacity 8 and head 0 the message
      // lands in slot 7 and is the next one received.
      head_ = (head_ + capacity_ - 1) % capacity_;
      ring_[head_] = msg;
    } else {
      ring_[(head_ + count_) % capacity_] = msg;
    }
    // With wake false and capacity 8, counts 1 to 3 return without notifying; the fourth message
    // makes count_ * 2 equal the capacity and wakes the receiver.
    ++count_;
    // A receiver left asleep must not let a deferred batch fill its queue.
    if (!wake && count_ * 2 < capacity_) return 0;
  }
  cv_.notify_one();
  return 0;
}

int TeeMsgQ::Recv(TeeMsg** out, int32_t timeout_ms) {
  if (!out) return -1;
  tovrek::MutexUniqueLock lock(&mutex_);
  auto ready = [this]() NO_THREAD_SAFETY_ANALYSIS { return count_ > 0 || interrupted_; };
  if (timeout_ms < 0) {
    cv_.wait(lock.native(), ready);
  } else if (!cv_.wait_for(lock.native(), std::chrono::milliseconds(timeout_ms), ready)) {
    return -1;
  }
  // An interrupt wins even over messages already queued, which stay in the ring.
  if (interrupted_) return -1;
  *out = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % capacity_;
  --count_;
  return 0;
}

void TeeMsgQ::Interrupt() {
  {
    tovrek::MutexLock lock(&mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

void TeeMsgQ::Reopen() {
  tovrek::MutexLock lock(&mutex_);
  interrupted_ = false;
}

bool TeeMsgQ::interrupted() {
  tovrek::MutexLock lock(&mutex_);
  return interrupted_;
}

void TeeMsgQ::Clear() {
  tovrek::MutexLock lock(&mutex_);
  for (; count_ > 0; --count_) {
    tee_msg_free(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % capacity_;
  }
}

uint32_t TeeMsgQ::size() {
  tovrek::MutexLock lock(&mutex_);
  return count_;
}

TeeMsgQ* tee_create_msg_Q(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  return std::make_unique<TeeMsgQ>(capacity).release();
}

void tee_delete_msg_Q(TeeMsgQ* q) { std::unique_ptr<TeeMsgQ> owned(q); }

int tee_msgQsend(TeeMsgQ* q, TeeMsg* msg) { return q ? q->Send(msg, false) : -1; }

int tee_msgQsend_urgent(TeeMsgQ* q, TeeMsg* msg) { return q ? q->Send(msg, true) : -1; }

int tee_msgQrecv(TeeMsgQ* q, TeeMsg** out, int32_t timeout_ms) { return q ? q->Recv(out, timeout_ms) : -1; }
