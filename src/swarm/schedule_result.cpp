/*
 * Records the packet ranges one tick asks of one provider for one slot, rejecting empty or exactly
 * repeated ranges, and flattens them into request pairs.
 */
#include "swarm/schedule_result.h"

#include <algorithm>

int CScheduleResultNode::AddRange(PacketRange range) {
  if (range.Empty()) return -1;
  if (std::find(m_Ranges.begin(), m_Ranges.end(), range) != m_Ranges.end()) return -1;
  m_Ranges.push_back(range);
  return 0;
}

void CScheduleResultNode::RangesAsPairs(std::vector<uint16_t>* out) const {
  for (const PacketRange& r : m_Ranges) {
    out->push_back(r.first);
    out->push_back(r.end);
  }
}
