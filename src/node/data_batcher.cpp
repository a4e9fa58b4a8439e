/*
 * Keeps at most kMaxOpen open batches, one per receiving task, ordered by when they were opened;
 * Add appends to a task's batch, posting it first when the packet would not fit, and Post turns a
 * batch into one task message, counting its packets in the Outcome.
 */
#include "node/data_batcher.h"

#include <utility>

#include "node/net_packet_msg.h"
#include "protocol/data_packets.h"
#include "runtime/tee_task.h"

void CDataBatcher::Add(uint32_t taskId, const std::shared_ptr<TeeTask>& task, const DataPacketView& packet,
                       uint32_t senderIp, uint16_t senderPort, Outcome* outcome) {
  size_t i = 0;
  while (i < m_nOpen && m_Open[i].taskId != taskId) ++i;
  // The full batch is posted and a new one opens behind the others.
  if (i < m_nOpen && !m_Open[i].batch->Fits(packet.len)) {
    Post(i, outcome);
    i = m_nOpen;
  }
  if (i == m_nOpen) {
    if (m_nOpen == kMaxOpen) {
      // The oldest batch, at index 0, is posted to make room; after Post shifts the rest down,
      // m_nOpen is the free slot.
      Post(0, outcome);
      i = m_nOpen;
    }
    DataBatchPtr batch = TakeDataBatch();
    if (!batch || !batch->Fits(packet.len)) {
      // Every batch the process may hold is full or queued: the packet is lost as at a
      // full queue, and counted so.
      ++outcome->dropped;
      ++outcome->queueFull;
      return;
    }
    m_Open[i] = Open{taskId, task, std::move(batch)};
    ++m_nOpen;
  }
  m_Open[i].batch->Add(senderIp, senderPort, packet.slot, packet.index, packet.count, packet.payload, packet.len);
}

void CDataBatcher::Flush(uint32_t taskId, Outcome* outcome) {
  for (size_t i = 0; i < m_nOpen; ++i) {
    if (m_Open[i].taskId == taskId) {
      Post(i, outcome);
      return;
    }
  }
}

void CDataBatcher::FlushAll(Outcome* outcome) {
  while (m_nOpen > 0) Post(0, outcome);
}

void CDataBatcher::Post(size_t i, Outcome* outcome) {
  Open open = std::move(m_Open[i]);
  // Keeps the others in the order they were opened.
  for (size_t k = i + 1; k < m_nOpen; ++k) m_Open[k - 1] = std::move(m_Open[k]);
  // Clears the vacated last slot so it keeps no task reference.
  m_Open[--m_nOpen] = Open{};
  const uint32_t count = open.batch->count;
  TeeMsg* msg = NewDataBatchMsg(std::move(open.batch));
  if (!msg) {
    outcome->dropped += count;
    return;
  }
  const int rc = tee_task_post_msg(msg, open.task.get());
  if (rc != 0) {
    FreeNetPacketMsg(msg);
    outcome->dropped += count;
    // Only -2 also counts as a full queue.
    if (rc == -2) outcome->queueFull += count;
    return;
  }
  outcome->posted += count;
}
