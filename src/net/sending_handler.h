#pragma once
// CSendingHandler: a packet waiting in a UDP socket's pending-send queue, with the tick it
// was queued at and the tick after which it is no longer worth sending (0: no deadline).
//
// Threads: the transmitter thread. Ownership: holds one packet reference, released with it.

#include <cstdint>

#include "buffer/ref.h"
#include "protocol/packet_base.h"

class CSendingHandler {
 public:
  CSendingHandler(tovrek::Ref<CPacketBase> packet, uint32_t queuedAt, uint32_t deadline)
      : m_pPacket(std::move(packet)), m_nQueuedAt(queuedAt), m_nDeadline(deadline) {}

  const CPacketBase& Packet() const { return *m_pPacket; }
  uint32_t QueuedAt() const { return m_nQueuedAt; }
  uint32_t Deadline() const { return m_nDeadline; }

 private:
  tovrek::Ref<CPacketBase> m_pPacket;
  uint32_t m_nQueuedAt;
  uint32_t m_nDeadline;
};
