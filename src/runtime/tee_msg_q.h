#pragma once
// TeeMsgQ: a bounded queue of message pointers with a fixed capacity. Any thread may send;
// one thread (the owning task) normally receives. Sending never blocks and never
// allocates: a full queue refuses the message (-2) and the sender keeps it. Urgent sends
// go to the head, so exit and timer messages overtake ordinary ones. A null message is
// allowed (the timer thread's tick).
//
// Interrupt() is the cooperative form of a forced stop: it wakes every receiver, and from
// then on receives return -1 at once and sends are refused, until Reopen().

#include <condition_variable>
#include <cstdint>
#include <vector>

#include "runtime/tee_msg.h"
#include "runtime/thread_annotations.h"

class TeeMsgQ {
 public:
  explicit TeeMsgQ(uint32_t capacity);
  // Frees the messages still queued.
  ~TeeMsgQ();
  TeeMsgQ(const TeeMsgQ&) = delete;
  TeeMsgQ& operator=(const TeeMsgQ&) = delete;

  // 0; -2 when full; -1 after Interrupt. With wake false the receiver is not woken for
  // this message (the sender calls Wake later), unless the queue is half full.
  int Send(TeeMsg* msg, bool urgent, bool wake = true);
  // Wakes a receiver for messages sent without waking it.
  void Wake() { cv_.notify_one(); }
  // 0 with the next message; -1 on timeout (timeout_ms < 0 waits forever) or when
  // interrupted.
  int Recv(TeeMsg** out, int32_t timeout_ms);
  void Interrupt();
  // Accepts sends and receives again after Interrupt (a service started anew).
  void Reopen();
  bool interrupted();
  // Frees every queued message.
  void Clear();

  uint32_t capacity() const { return capacity_; }
  uint32_t size();

 private:
  const uint32_t capacity_;
  tovrek::Mutex mutex_;
  std::condition_variable cv_;
  std::vector<TeeMsg*> ring_ GUARDED_BY(mutex_);  // fixed size, allocated once
  uint32_t head_ GUARDED_BY(mutex_) = 0;
  uint32_t count_ GUARDED_BY(mutex_) = 0;
  bool interrupted_ GUARDED_BY(mutex_) = false;
};

// C-style API: none for capacity 0; -1 without queue.
TeeMsgQ* tee_create_msg_Q(uint32_t capacity);
void tee_delete_msg_Q(TeeMsgQ* q);
int tee_msgQsend(TeeMsgQ* q, TeeMsg* msg);
int tee_msgQsend_urgent(TeeMsgQ* q, TeeMsg* msg);
int tee_msgQrecv(TeeMsgQ* q, TeeMsg** out, int32_t timeout_ms);
