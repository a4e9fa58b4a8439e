#pragma once
// CDataBatcher: gathers the data packets of one network read into one batch per receiving
// task (see DataPacketBatch) and posts each batch as one message: when it is full, when a
// packet of another kind goes to the same task (so that nothing overtakes data that came
// before it), and when the read ends.
//
// Threads: the network thread only (the dispatcher's). Ownership: the node, one per node.

#include <array>
#include <cstdint>
#include <memory>

#include "node/data_packet_batch.h"

struct TeeTask;
struct DataPacketView;

class CDataBatcher {
 public:
  // What posting did: packets that reached a task's queue, and those lost because the
  // queue was full or memory ran out.
  struct Outcome {
    uint32_t posted = 0;
    uint32_t dropped = 0;
    uint32_t queueFull = 0;  // of the dropped
  };
  // Tasks with a batch open at once; a packet for one more task first posts the oldest.
  static constexpr size_t kMaxOpen = 4;

  // Appends a checked data packet from `senderIp:senderPort` for the task.
  void Add(uint32_t taskId, const std::shared_ptr<TeeTask>& task, const DataPacketView& packet, uint32_t senderIp,
           uint16_t senderPort, Outcome* outcome);
  // Posts the task's open batch, if there is one.
  void Flush(uint32_t taskId, Outcome* outcome);
  // Posts every open batch.
  void FlushAll(Outcome* outcome);
  bool Empty() const { return m_nOpen == 0; }

 private:
  struct Open {
    uint32_t taskId = 0;
    std::shared_ptr<TeeTask> task;
    DataBatchPtr batch;
  };
  void Post(size_t i, Outcome* outcome);

  std::array<Open, kMaxOpen> m_Open;
  size_t m_nOpen = 0;
};
