/*
 * Tracks one block's download: each payload is copied straight into a single block-sized buffer, a
 * per-packet mark records arrival, and the state runs from kScheduled through kReceiving to
 * kComplete. Reset must come before any payload is accepted. PutPayload advances the first-missing
 * index and the largest arrived ask key, and TakeDue, InFlight and MarkInFlightLost read both to
 * decide what to ask next and what counts as lost. Provider bookkeeping and the deadline live
 * alongside, and the optional live-slot counter is raised on construction and lowered on
 * destruction.
 */
#include "swarm/slot.h"

#include <algorithm>
#include <cstring>

#include "buffer/ring_buffer.h"
#include "protocol/data_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"

using tovrek::swarm::kPacketBytes;
using tovrek::swarm::PacketCountOf;
using tovrek::swarm::Raw;

CSlot::CSlot(std::atomic<int32_t>* liveSlots) : m_pLiveSlots(liveSlots) {
  if (m_pLiveSlots) m_pLiveSlots->fetch_add(1, std::memory_order_relaxed);
}

CSlot::CSlot(SlotNo slot, uint32_t blockLen, std::atomic<int32_t>* liveSlots) : CSlot(liveSlots) {
  Reset(slot, blockLen);
}

CSlot::~CSlot() {
  if (m_pLiveSlots) m_pLiveSlots->fetch_sub(1, std::memory_order_relaxed);
}

void CSlot::ReleasePackets() {
  m_pBlock.reset();
  std::fill(m_Have.begin(), m_Have.end(), 0);
}

int CSlot::Reset(SlotNo slot, uint32_t blockLen) {
  // This zeroes the whole arrival vector, including entries past the new count, because
  // SetPacketCount only ever grows it; a recycled slot therefore starts with no packet marked.
  ReleasePackets();
  m_Provider = CGuid();
  m_History.clear();
  m_nProviderTimes = 0;
  m_nTotalScheduled = 0;
  m_nSlot = slot;
  m_nReceived = 0;
  m_nFirstMissing = 0;
  m_nDeadline = 0;
  m_nCreateTick = tee_get_tick_count();
  m_nCompleteTick = 0;
  m_nScanIndex = 0;
  m_nScanSpare = 0;
  m_bHandled = false;
  m_bNeedServer = false;
  m_Asked.clear();
  m_nAskSeq = 0;
  m_nLastArrivedKey = 0;
  // For example, a blockLen of 2500 gives 3 packets of 1024, 1024 and 452 bytes.
  const uint16_t count = PacketCountOf(blockLen);
  if (count == 0) {
    // A block that cannot be cut into at most 65535 packets is never requested; the slot
    // stays empty so that nothing can be put into it.
    m_nBlockLen = 0;
    m_nState = kEmpty;
    SetPacketCount(0);
    return -1;
  }
  m_nBlockLen = blockLen;
  m_nState = kScheduled;
  SetPacketCount(count);
  return 0;
}

void CSlot::SetPacketCount(uint16_t count) {
  if (m_Have.size() < count) m_Have.resize(count, 0);
  m_nPacketCount = count;
}

int32_t CSlot::PacketSize(PacketIndex index) const {
  const uint16_t i = Raw(index);
  if (m_nState == kEmpty || i >= m_nPacketCount) return -1;
  if (i + 1 < m_nPacketCount) return kPacketBytes;
  // 2500 % 1024 = 452 is the last packet's size; for 2048 the tail is 0, so the last packet is a
  // full 1024.
  const uint32_t tail = m_nBlockLen % kPacketBytes;
  return tail == 0 ? static_cast<int32_t>(kPacketBytes) : static_cast<int32_t>(tail);
}

bool CSlot::HasPacket(PacketIndex index) const {
  const uint16_t i = Raw(index);
  return i < m_nPacketCount && Has(i);
}

int CSlot::PutPacket(const tovrek::Ref<CDataPacket>& packet) {
  if (!packet) return -1;
  if (packet->nSlot != Raw(m_nSlot)) {
    TEE_CONSOLE("PutPacket erroor \n");
    return -1;
  }
  return PutPayload(PacketIndex{packet->nIndex}, packet->Payload.data(), static_cast<uint32_t>(packet->Payload.size()));
}

int CSlot::PutPayload(PacketIndex index, const uint8_t* data, uint32_t len) {
  const uint16_t i = Raw(index);
  if (i >= m_nPacketCount) return -1;
  if (m_nState != kScheduled && m_nState != kReceiving) return -1;
  if (Has(i)) return -1;
  // A payload of the wrong size would shift every later byte of the block; refusing it
  // here keeps the slot waiting for a sound copy instead of failing the whole block.
  if (!data || static_cast<int32_t>(len) != PacketSize(index)) return -1;
  // Every byte is written by some packet before the block is complete, so the buffer is
  // not cleared first.
  if (!m_pBlock) m_pBlock = std::make_unique_for_overwrite<uint8_t[]>(m_nBlockLen);
  // Packet i lands at i*1024. The last packet's length equals the tail, so the copy ends exactly
  // at m_nBlockLen.
  std::memcpy(m_pBlock.get() + size_t{i} * kPacketBytes, data, len);
  m_Have[i] = 1;
  ++m_nReceived;
  // Packets mostly arrive in order: the scans below start at the first one still missing.
  while (m_nFirstMissing < m_nPacketCount && Has(m_nFirstMissing)) ++m_nFirstMissing;
  // Once this key is raised, any still-missing packet asked with a smaller key reads as Lost and
  // TakeDue may ask for it again.
  if (i < m_Asked.size() && m_Asked[i] > m_nLastArrivedKey) m_nLastArrivedKey = m_Asked[i];
  // Duplicates were refused above, so m_nReceived counts distinct packets and reaches
  // m_nPacketCount exactly once.
  if (m_nReceived == m_nPacketCount) {
    m_nState = kComplete;
    m_nCompleteTick = tee_get_tick_count();
  } else {
    m_nState = kReceiving;
  }
  return 0;
}

int CSlot::ToBuffer(RingBuffer& out) const {
  if (m_nState != kComplete || !m_pBlock) return -1;
  return out.Add(m_pBlock.get(), m_nBlockLen) < 0 ? -1 : 0;
}

std::unique_ptr<uint8_t[]> CSlot::TakeBlock() {
  if (m_nState != kComplete) return nullptr;
  // After the move the slot stays kComplete with no buffer, so ToBuffer returns -1 and BlockData
  // returns null from then on.
  return std::move(m_pBlock);
}

int CSlot::GetMissingRanges(std::vector<PacketRange>* out) const {
  if (!out || (m_nState != kScheduled && m_nState != kReceiving)) return -1;
  uint16_t i = 0;
  while (i < m_nPacketCount) {
    if (Has(i)) {
      ++i;
      continue;
    }
    const uint16_t first = i;
    while (i < m_nPacketCount && !Has(i)) ++i;
    out->push_back(PacketRange{first, i});
  }
  return 0;
}

int CSlot::GetMissingRanges(std::vector<uint16_t>* out) const {
  if (!out) return -1;
  std::vector<PacketRange> ranges;
  if (GetMissingRanges(&ranges) < 0) return -1;
  for (const auto& r : ranges) {
    out->push_back(r.first);
    out->push_back(r.end);
  }
  return 0;
}

void CSlot::SetProvider(const CGuid& provider) {
  // An all-zero guid means no provider, so it never counts as a repeat and never enters the
  // history.
  if (!m_Provider.IsZero() && m_Provider == provider) {
    ++m_nProviderTimes;
  } else {
    if (!m_Provider.IsZero()) m_History.push_back(m_Provider);
    m_Provider = provider;
    m_nProviderTimes = 1;
  }
  ++m_nTotalScheduled;
}

void CSlot::ClearProvider() {
  if (!m_Provider.IsZero()) m_History.push_back(m_Provider);
  m_Provider = CGuid();
  m_nProviderTimes = 0;
}

const CGuid& CSlot::GetProvider(uint16_t* times) const {
  if (times) *times = m_nProviderTimes;
  return m_Provider;
}

bool CSlot::InHistory(const CGuid& guid) const {
  return std::find(m_History.begin(), m_History.end(), guid) != m_History.end();
}

void CSlot::ClearSche(const char* reason, bool trace) {
  if (!m_Provider.IsZero()) {
    // Unlike ClearProvider, this never adds a provider that is already in the history.
    if (!InHistory(m_Provider)) m_History.push_back(m_Provider);
    if (trace) TEE_CONSOLE("[Slot :%u Clear Sche :%s] reason:%s\n", Raw(m_nSlot), m_Provider.ToText().c_str(),
                           reason ? reason : "null");
  }
  m_nProviderTimes = 0;
  m_nDeadline = 0;
  m_Provider = CGuid();
}

void CSlot::ClearHistory() {
  m_History.clear();
  m_Provider = CGuid();
  m_nProviderTimes = 0;
}

bool CSlot::DeadlinePending(uint32_t now) const {
  // The signed difference survives tick wraparound. With a deadline of 5 and now at 0xFFFFFFFE, 5
  // - now = 7 is still pending. At now == deadline this returns true while IsTimedOut returns
  // false.
  return m_nDeadline != 0 && static_cast<int32_t>(m_nDeadline - now) >= 0;
}

bool CSlot::IsTimedOut(uint32_t now) const {
  return m_nDeadline != 0 && static_cast<int32_t>(now - m_nDeadline) > 0;
}

uint32_t CSlot::TakeDue(uint32_t maxPackets, size_t maxRanges, std::vector<PacketRange>* out, uint32_t* lost) {
  if (!out || maxPackets == 0 || maxRanges == 0) return 0;
  if (m_nState != kScheduled && m_nState != kReceiving) return 0;
  if (m_Asked.size() < m_nPacketCount) m_Asked.resize(m_nPacketCount, 0);
  // Every packet taken in this call shares one request number, so its keys rank above all earlier
  // asks and, within the call, by index.
  ++m_nAskSeq;
  uint32_t taken = 0;
  size_t ranges = 0;
  for (uint32_t i = m_nFirstMissing; i < m_nPacketCount && taken < maxPackets;) {
    if (Has(i) || (m_Asked[i] != 0 && !Lost(static_cast<uint16_t>(i)))) {
      ++i;
      continue;
    }
    // The range limit is checked before a new range opens, so a packet is never marked asked
    // without being put into an appended range.
    if (ranges == maxRanges) break;
    const uint32_t first = i;
    for (; i < m_nPacketCount && taken < maxPackets; ++i) {
      if (Has(i) || (m_Asked[i] != 0 && !Lost(static_cast<uint16_t>(i)))) break;
      if (m_Asked[i] != 0 && lost) ++*lost;
      m_Asked[i] = AskKey(static_cast<uint16_t>(i));
      ++taken;
    }
    // For example, with maxPackets 3 and packets 0 to 4 missing and never asked, this appends
    // [0,3) and returns 3.
    out->push_back(PacketRange{static_cast<uint16_t>(first), static_cast<uint16_t>(i)});
    ++ranges;
  }
  return taken;
}

uint32_t CSlot::InFlight() const {
  uint32_t n = 0;
  for (size_t i = m_nFirstMissing; i < m_Asked.size() && i < m_nPacketCount; ++i) {
    // This is the complement of Lost: an asked, missing packet counts here exactly when its key is
    // not below m_nLastArrivedKey.
    if (!Has(i) && m_Asked[i] != 0 && m_Asked[i] >= m_nLastArrivedKey) ++n;
  }
  return n;
}

uint32_t CSlot::InFlightBytes() const {
  uint32_t bytes = 0;
  for (size_t i = m_nFirstMissing; i < m_Asked.size() && i < m_nPacketCount; ++i) {
    if (!Has(i) && m_Asked[i] != 0 && m_Asked[i] >= m_nLastArrivedKey) {
      bytes += static_cast<uint32_t>(PacketSize(PacketIndex{static_cast<uint16_t>(i)}));
    }
  }
  return bytes;
}

uint32_t CSlot::MarkInFlightLost() {
  const uint32_t n = InFlight();
  // Every key asked so far lies below this one, so each of them now reads as lost.
  m_nLastArrivedKey = (uint64_t{m_nAskSeq} + 1) << 16;
  return n;
}

void CSlot::ForgetAsked() {
  // The size is kept so that TakeDue needs no resize, and every packet reads as never asked, so
  // none of them is counted as lost.
  m_Asked.assign(m_Asked.size(), 0);
  m_nLastArrivedKey = 0;
}
