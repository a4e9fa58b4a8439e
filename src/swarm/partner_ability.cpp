// CPeerPartner: ability (bytes per second the partner is trusted to deliver), its
// adaptation over five-period windows, silence and death, and the counters that feed it.

#include <cmath>

#include "swarm/peer_partner.h"

using tovrek::swarm::kPacketBytes;

uint8_t CPeerPartner::ClosenessClass(const CGuid& own, const CGuid& other) {
  if (own.isp != other.isp) return 1;
  if (own.postcode != other.postcode) return 2;
  if (own.city != other.city) return 3;
  const uint32_t diff = own.pubip ^ other.pubip;
  if (diff & 0xFF000000u) return 4;
  if (diff & 0x00FF0000u) return 5;
  if (diff & 0x0000FF00u) return 6;
  if (diff) return 7;
  return 8;
}

void CPeerPartner::InitAbility(uint32_t bandwidth) {
  // A partner behind the same public address is on this LAN: trust it with the most at
  // once. Further partners start lower the farther away they are, and earn the rest.
  m_nAbility = m_nCloseness == 8 ? bandwidth / 8 : bandwidth / 128 * m_nCloseness;
  m_nMaxAbility = bandwidth / 8;
  m_nMinAbility = IsServer() ? bandwidth / 64 : bandwidth / 128;
  if (m_nAbility == 0) m_nAbility = m_nMinAbility;
}

void CPeerPartner::RaiseAbility(uint32_t by) {
  const uint64_t raised = uint64_t{m_nAbility} + by;
  m_nAbility = raised > m_nMaxAbility ? m_nMaxAbility : static_cast<uint32_t>(raised);
}

void CPeerPartner::LowerAbility(uint32_t by) {
  if (by == 0) return;
  m_nAbility = m_nAbility < m_nMinAbility + uint64_t{by} ? m_nMinAbility : m_nAbility - by;
}

void CPeerPartner::Adapt() {
  m_nLastRequested = m_nPeriodRequested;
  m_nLastReceived = m_nPeriodReceived;
  m_nPeriodRequested = 0;
  m_nPeriodReceived = 0;

  const uint32_t k = m_nPeriodCounter % kRing;
  ++m_nPeriodCounter;
  m_RingReq[k] = m_nLastRequested;
  m_RingRecv[k] = m_nLastReceived;
  // The 6 keeps an idle window from dividing by zero and small windows from swinging.
  uint64_t sumReq = 6, sumRecv = 6;
  for (int i = 0; i < kRing; ++i) {
    sumReq += m_RingReq[i];
    sumRecv += m_RingRecv[i];
  }

  m_fTotalRatio = m_nTotalRequested == 0 ? 0.0f
                                         : static_cast<float>(static_cast<double>(m_nTotalReceived) /
                                                              static_cast<double>(m_nTotalRequested));
  const float w = m_nLastReceived == 0 ? 0.0f
                                       : static_cast<float>(static_cast<double>(sumRecv) / static_cast<double>(sumReq));
  m_fWindowRatio = w;

  if (m_nAbility < m_nLastReceived) {
    // It delivered more than it was credited with: credit what it proved, within the cap.
    m_nAbility = m_nLastReceived > m_nMaxAbility ? m_nMaxAbility : m_nLastReceived;
  } else if (w > 0.95f) {
    RaiseAbility(m_nLastReceived);
  } else if (w < 0.49f) {
    LowerAbility(static_cast<uint32_t>(uint64_t{m_nLastRequested} * 2 / 10));
  } else {
    const double x = static_cast<double>(w) * static_cast<double>(m_fTotalRatio) - 0.7;
    if (x < 0) {
      const auto kb = static_cast<uint32_t>(std::floor(-x * 10));
      if (kb) LowerAbility(kb * 1024);
    } else {
      const auto kb = static_cast<uint32_t>(std::floor(x * 10));
      if (kb) RaiseAbility(kb * 1024);
    }
  }
  m_RingRatio[k] = w;

  if (m_nLastRequested > 0 && m_nLastReceived == 0) {
    if (m_nSilence != kDeadMark && ++m_nSilence >= kSilentPeriodsToDeath) {
      m_nAbility = m_nMinAbility;
      m_nSilence = kDeadMark;
    }
  } else if (m_nLastReceived > 0) {
    m_nSilence = 0;
  }
}

uint32_t CPeerPartner::StartTickBudget() {
  m_nBudget = m_nAbility / 5;
  return m_nBudget;
}

void CPeerPartner::SpendBudget(uint32_t bytes) { m_nBudget = bytes >= m_nBudget ? 0 : m_nBudget - bytes; }

void CPeerPartner::NoteScheduled(SlotNo slot, uint32_t bytes) {
  m_History[slot].kbScheduled += (bytes + kPacketBytes - 1) / kPacketBytes;
}

void CPeerPartner::NoteRequested(uint32_t bytes) {
  m_nTotalRequested += bytes;
  m_nPeriodRequested += bytes;
  m_nPeriodReqBytes += bytes;
  ++m_nPeriodReqCount;
  ++m_nReqCount;
}
