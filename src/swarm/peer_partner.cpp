/*
 * Bookkeeping for one partner. The constructor and destructor keep the shared live-partner counter
 * balanced, and any change of contact address recomputes whether the partner is on this node's
 * network. A round-trip time revives a dead partner, and the request figures are smoothed toward
 * each period's. Traffic counters record received and sent data and the last activity, and idle
 * upload caches are dropped.
 */
#include "swarm/peer_partner.h"

#include "runtime/console_sink.h"
#include "runtime/lan_address.h"
#include "swarm/peer_member.h"

using tovrek::swarm::kPacketBytes;

CPeerPartner::CPeerPartner(const CPeerBase& peer, const CInetAddr& contact, uint32_t now,
                           std::atomic<int32_t>* livePartners)
    : CPeerBase(peer),
      m_ContactAddr(contact),
      m_nPartnerSince(now),
      m_nCreated(now),
      m_nLastActive(now),
      m_pLivePartners(livePartners) {
  // SetContactAddr repeats this so m_bLan always follows the contact address.
  m_bLan = tovrek::IsOnOwnNetwork(contact.GetIp());
  // Relaxed order suffices: the counter is only read as a tally, and the destructor undoes this
  // add.
  if (m_pLivePartners) m_pLivePartners->fetch_add(1, std::memory_order_relaxed);
}

CPeerPartner::~CPeerPartner() {
  if (m_pLivePartners) m_pLivePartners->fetch_sub(1, std::memory_order_relaxed);
}

void CPeerPartner::SetContactAddr(const CInetAddr& addr) {
  m_ContactAddr = addr;
  m_bLan = tovrek::IsOnOwnNetwork(addr.GetIp());
}

bool CPeerPartner::IsServer() const { return IsServerPeer(m_Guid); }

void CPeerPartner::SetNetRTT(int32_t rttMs) {
  if (IsMarkedDead()) {
    m_nSilence = 0;
    TEE_CONSOLE("ReActive Partner -----------------------------------By SetNetRTT\n");
  }
  // A member that never answered a ping carries -1; that is no time to derive a slot
  // timeout from, so the last measured (or default) value stays.
  if (rttMs >= 0) m_nRtt = rttMs;
}

void CPeerPartner::SmoothRates() {
  // The sum is taken in 64 bits so two large values cannot overflow. For example, smoothed 100 and
  // period 300 give 200.
  m_nSmoothReqCount = static_cast<uint32_t>((uint64_t{m_nSmoothReqCount} + m_nPeriodReqCount) / 2);
  m_nSmoothReqBytes = static_cast<uint32_t>((uint64_t{m_nSmoothReqBytes} + m_nPeriodReqBytes) / 2);
  m_nPeriodReqCount = 0;
  m_nPeriodReqBytes = 0;
}

void CPeerPartner::AddReceived(SlotNo slot, uint32_t bytes, uint32_t now) {
  m_nTotalReceived += bytes;
  m_nPeriodReceived += bytes;
  m_nHistoryReceived += bytes;
  ++m_nRcvCount;
  m_nLastActive = now;
  ReceiveHistory& h = m_History[slot];
  // Rounds up, so 1025 bytes count as two packets.
  h.packets += (bytes + kPacketBytes - 1) / kPacketBytes;
  h.bytes += bytes;
}

void CPeerPartner::AddSent(uint32_t bytes, uint32_t now) {
  m_nTotalSent += bytes;
  m_nLastSend = now;
  m_nLastActive = now;
}

void CPeerPartner::ExpireCaches(uint32_t now, uint32_t idleMs) {
  for (auto& cache : m_pCache) {
    // Only a cache idle longer than idleMs goes. One idle exactly idleMs stays.
    if (cache && now - cache->m_nLastUsed > idleMs) cache.reset();
  }
}
