#pragma once
// CScheduleResultNode: what one scheduler tick asks of one provider for one slot: the
// packet ranges, the bytes they come to, and the provider's slot timeout when the piece was
// assigned (the deadline of a provider without a measured ability). The scheduler collects
// them per provider and turns each provider's list into one request packet.
//
// Threads: the download task's thread. Ownership: the scheduler's result table, for one tick.

#include <cstdint>
#include <vector>

#include "swarm/slot.h"

class CScheduleResultNode {
 public:
  using PacketRange = tovrek::swarm::PacketRange;

  CScheduleResultNode(tovrek::swarm::SlotNo slot, uint16_t slotTimeout) : m_nSlot(slot), m_nSlotTimeout(slotTimeout) {}

  // -1 for an empty range or one already listed exactly; 0 when added.
  int AddRange(PacketRange range);
  // The ranges as (first, end) pairs, the form of the request packet.
  void RangesAsPairs(std::vector<uint16_t>* out) const;

  tovrek::swarm::SlotNo Slot() const { return m_nSlot; }
  uint16_t SlotTimeout() const { return m_nSlotTimeout; }
  uint32_t Bytes() const { return m_nBytes; }
  void SetBytes(uint32_t bytes) { m_nBytes = bytes; }
  const std::vector<PacketRange>& Ranges() const { return m_Ranges; }
  bool Empty() const { return m_Ranges.empty(); }

 private:
  tovrek::swarm::SlotNo m_nSlot;
  uint16_t m_nSlotTimeout;
  uint32_t m_nBytes = 0;
  std::vector<PacketRange> m_Ranges;
};
