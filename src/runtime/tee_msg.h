#pragma once
// TeeMsg: the task message. A fixed header followed by `len` payload bytes in one block.
// The sender allocates it with tee_msg_alloc; once a send succeeds the receiver owns it
// and frees it with tee_msg_free whatever the outcome (on a failed send the sender still
// owns it). TeeMsgPtr is the owning C++ form.

#include <cstdint>
#include <memory>

constexpr uint32_t TEE_NET_PACKET_MSG = 0x0100;
constexpr uint32_t TEE_NET_SOCKET_MSG = 0x010A;
constexpr uint32_t TEE_EVENT_TIMER = 0xFAFE;
constexpr uint32_t TEE_EVENT_TASK_INIT = 0xFEFA;
constexpr uint32_t TEE_EVENT_TASK_EXIT = 0xFEFB;
// Returned by a task body (or a timer callback of a task) to end the task's loop; also the
// exit code of every task thread.
constexpr int TEE_TASK_EXIT_CODE = 0xFEFB;

struct TeeMsg {
  uint32_t code;      // sub-code; for TEE_NET_SOCKET_MSG the socket event
  uint32_t event;     // TEE_* event
  uint32_t src_task;  // filled by the send: the sender's task id, 0 for a non-task thread
  uint32_t dst_task;  // filled by the send
  uint32_t len;       // payload bytes
  uint32_t param1;
  uint32_t param2;
  uint32_t reserved;  // keeps the payload 8-byte aligned
};
static_assert(sizeof(TeeMsg) == 32, "payload must start 8-byte aligned");

inline uint8_t* tee_msg_data(TeeMsg* msg) { return reinterpret_cast<uint8_t*>(msg + 1); }
inline const uint8_t* tee_msg_data(const TeeMsg* msg) { return reinterpret_cast<const uint8_t*>(msg + 1); }

// Header and payload zero-filled, len set; none when memory runs out.
TeeMsg* tee_msg_alloc(uint32_t len);
void tee_msg_free(TeeMsg* msg);

struct TeeMsgDeleter {
  void operator()(TeeMsg* msg) const { tee_msg_free(msg); }
};
using TeeMsgPtr = std::unique_ptr<TeeMsg, TeeMsgDeleter>;
