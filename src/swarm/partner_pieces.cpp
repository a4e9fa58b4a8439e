// CPeerPartner: which packets of which slots are asked of this partner. A slot is first
// scanned once, front to back, in contiguous ranges sized by the partner's budget; after
// that the partner is asked again for what is still missing, from where it stopped.

#include <algorithm>

#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "swarm/peer_partner.h"

using tovrek::swarm::kPacketBytes;
using tovrek::swarm::Raw;

namespace {

uint32_t PacketsFor(uint32_t budget) { return (budget + kPacketBytes - 1) / kPacketBytes; }

}  // namespace

bool CPeerPartner::AssignRange(CSlot& slot, uint32_t budget, PacketRange* out, bool trace) {
  const uint16_t count = slot.GetPacketCount();
  const uint16_t first = slot.GetScanIndex();
  if (!out || first >= count) return false;
  const SlotNo no = slot.GetSlotNum();
  auto it = m_RangeMap.find(no);
  if (it == m_RangeMap.end() && slot.GetState() == CSlot::kReceiving) {
    // Someone else already fed this slot: scanning on from the middle would ask this
    // partner for packets that are on their way, so the slot goes over to re-requests of
    // what is really missing.
    if (trace) {
      std::vector<PacketRange> missing;
      slot.GetMissingRanges(&missing);
      const PacketRange r = missing.empty() ? PacketRange{} : missing.front();
      TEE_CONSOLE("Partner %s:%d[A] Changed to me But Slot :%u not empty So use Sche B [%u-%u]\n",
                  PublicIpText().c_str(), m_nPubUdpPort, Raw(no), r.first, r.end);
    }
    slot.SetScanIndex(count);
    m_LastSlot = no;
    m_bHasLastSlot = true;
    m_ReRequest[no] = ReRequest{count, 0};
    return false;
  }
  const uint32_t n = PacketsFor(budget);
  const auto end = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{first} + n, count));
  if (end <= first) return false;

  std::vector<PacketRange>& list = m_RangeMap[no];
  if (!list.empty() && list.back().end == first) {
    list.back().end = end;
  } else {
    if (!list.empty()) {
      TEE_CONSOLE("===========================================================Merget Slot:%uERROR\n", Raw(no));
    }
    list.push_back(PacketRange{first, end});
  }
  if (end == count) m_ReRequest[no] = ReRequest{end, tee_get_tick_count()};
  slot.SetScanIndex(end);
  m_LastSlot = no;
  m_bHasLastSlot = true;
  if (trace) {
    TEE_CONSOLE("Partner %s:%d[A] PUSH %d[%d-%d], scanNum:%hu\n", PublicIpText().c_str(), m_nPubUdpPort,
                static_cast<int>(Raw(no)), first, end, end);
  }
  *out = PacketRange{first, end};
  return true;
}

uint32_t CPeerPartner::ReRequestWait(const CSlot& slot) const {
  if (IsServer()) return kServerReRequestWaitMs;
  uint64_t wait;
  switch (slot.GetState()) {
    case CSlot::kScheduled:
      wait = m_nSlotTimeout;
      break;
    case CSlot::kReceiving:
      wait = uint64_t{m_nSlotTimeout} * 3;
      break;
    default:
      wait = kMaxReRequestWaitMs;
      break;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(wait, kMaxReRequestWaitMs));
}

int CPeerPartner::AssignReRequest(CSlot& slot, uint32_t budget, std::vector<PacketRange>* out, uint32_t* total,
                                  uint32_t now, bool trace) {
  const uint16_t count = slot.GetPacketCount();
  if (!out || slot.GetScanIndex() != count) return -1;
  std::vector<PacketRange> missing;
  if (slot.GetMissingRanges(&missing) < 0 || missing.empty()) return 0;
  const SlotNo no = slot.GetSlotNum();

  uint32_t n = std::min<uint32_t>(count, PacketsFor(budget));
  ReRequest entry;
  if (auto it = m_ReRequest.find(no); it != m_ReRequest.end()) entry = it->second;
  uint16_t cursor = entry.cursor;
  if (cursor == count) {
    // This partner already went through the whole slot; what is missing may still be on
    // its way, so it is not asked again before the wait is over.
    if (now - entry.tick < ReRequestWait(slot)) return 0;
    cursor = 0;
  } else if (cursor >= missing.back().end) {
    cursor = missing.front().first;
  }

  for (const PacketRange& r : missing) {
    if (n == 0) break;
    if (cursor >= r.end) continue;
    const uint16_t b = std::max(r.first, cursor);
    const auto e = static_cast<uint16_t>(std::min<uint32_t>(r.end, uint32_t{b} + n));
    if (b >= e) continue;
    if (trace) {
      TEE_CONSOLE("AddSchePiece2-Slot:%u---------------xxxxxx------------------------[%u-%u] By:%u\n", Raw(no), b, e,
                  m_nPubUdpPort);
    }
    cursor = e;
    out->push_back(PacketRange{b, e});
    n -= e - b;
    if (total) *total += e - b;
  }
  if (cursor == missing.back().end) cursor = count;
  m_ReRequest[no] = ReRequest{cursor, now};
  if (m_RangeMap.find(no) == m_RangeMap.end()) m_RangeMap[no].push_back(PacketRange{0, cursor});
  return 0;
}

void CPeerPartner::DelSlot(SlotNo slot, const char* reason) {
  if (auto it = m_RangeMap.find(slot); it != m_RangeMap.end()) {
    TEE_LOG_AT(LOG_DEBUG, "SCH", "Partner:%s Delete picec:%u WHY:%s\n", PublicIpText().c_str(), Raw(slot),
               reason ? reason : "NULL");
    m_RangeMap.erase(it);
  } else if (reason) {
    TEE_CONSOLE("Partner:%s-------------------------------------delete: no this picec:%u, reason: %s\n",
                PublicIpText().c_str(), Raw(slot), reason);
  }
  m_History.erase(slot);
  m_ReRequest.erase(slot);
}

bool CPeerPartner::CurrentSlot(SlotNo* out) const {
  if (m_RangeMap.empty()) return false;
  const SlotNo s = m_bHasLastSlot && m_RangeMap.count(m_LastSlot) ? m_LastSlot : m_RangeMap.begin()->first;
  if (out) *out = s;
  return true;
}

void CPeerPartner::ClearPieceSchedule() {
  m_RangeMap.clear();
  m_History.clear();
  m_ReRequest.clear();
}

void CPeerPartner::HoldSlot(SlotNo slot) {
  m_RangeMap.try_emplace(slot);
  m_LastSlot = slot;
  m_bHasLastSlot = true;
}

void CPeerPartner::NotePipeArrival(uint32_t bytes, uint32_t now) {
  if (m_Pipe.inflight != 0) {
    const uint32_t wait = std::min(now - m_Pipe.lastArrival, now - m_Pipe.lastAsk);
    if (now - m_Pipe.waitMaxAt >= kPipeWaitMemoryMs) {
      m_Pipe.waitMax /= 2;
      m_Pipe.waitMaxAt = now;
    }
    if (wait > m_Pipe.waitMax && wait < kPipeWaitMemoryMs) {
      m_Pipe.waitMax = wait;
      m_Pipe.waitMaxAt = now;
    }
  }
  if (m_Pipe.inflight != 0 && bytes >= m_Pipe.inflight) ++m_Pipe.drained;
  // A loss window grows only while it is used: a provider held back by something else
  // (two blocks, a download limit) must not build a window it could then burst.
  if (m_Pipe.window != 0 && m_Pipe.inflight >= m_Pipe.window / 2) {
    const uint64_t grow =
        m_Pipe.slowStart ? bytes : std::max<uint64_t>(1, uint64_t{bytes} * kPipeGrowPerRound / m_Pipe.window);
    m_Pipe.window = static_cast<uint32_t>(std::min<uint64_t>(m_Pipe.window + grow, kPipeMaxWindow));
  }
  m_Pipe.inflight = bytes >= m_Pipe.inflight ? 0 : m_Pipe.inflight - bytes;
  m_Pipe.lastArrival = now;
  m_Pipe.stalls = 0;
  m_Pipe.quietReleases = 0;
  if (m_Pipe.sampleStart == 0) m_Pipe.sampleStart = now;
  m_Pipe.sampleBytes += bytes;
  const uint32_t span = now - m_Pipe.sampleStart;
  if (span < kPipeSampleMs) return;
  const uint64_t sample = uint64_t{m_Pipe.sampleBytes} * 1000 / span;
  // Up at once, down slowly: one quiet sample (the other side's disk, a busy thread) must
  // not shrink a window that the link fills.
  if (sample >= m_Pipe.rate) {
    m_Pipe.rate = static_cast<uint32_t>(std::min<uint64_t>(sample, UINT32_MAX));
  } else {
    m_Pipe.rate = static_cast<uint32_t>((uint64_t{m_Pipe.rate} * 3 + sample) / 4);
  }
  m_Pipe.sampleStart = now;
  m_Pipe.sampleBytes = 0;
}

uint32_t CPeerPartner::PipeFloor(uint32_t providers) {
  return std::max(kPipeMinWindow / std::max<uint32_t>(providers, 1), kPipeMinShare);
}

uint32_t CPeerPartner::LossWindow(uint32_t providers) const {
  return m_Pipe.window != 0 ? m_Pipe.window : PipeFloor(providers);
}

void CPeerPartner::NotePipeLoss(uint32_t now) {
  if (m_Pipe.window == 0) return;
  // One cut per round trip: the packets one overflow cost are found over several fills.
  // The round trip is what the window holds over the rate it comes at.
  const uint64_t roundMs = m_Pipe.rate == 0 ? 10 : uint64_t{m_Pipe.window} * 1000 / m_Pipe.rate;
  const uint32_t gap = static_cast<uint32_t>(std::clamp<uint64_t>(roundMs, 2, 100));
  if (m_Pipe.lastCut != 0 && now - m_Pipe.lastCut < gap) return;
  m_Pipe.window = std::max(m_Pipe.window - m_Pipe.window / 4, kPipeMinShare);
  m_Pipe.slowStart = false;
  m_Pipe.lastCut = now == 0 ? 1 : now;
}

void CPeerPartner::NotePipeStall(uint32_t now) {
  if (m_Pipe.window == 0) return;
  m_Pipe.window = std::max(m_Pipe.window / 2, kPipeMinShare);
  m_Pipe.slowStart = false;
  m_Pipe.lastCut = now == 0 ? 1 : now;
}

uint32_t CPeerPartner::PipeWindow(uint32_t targetMs, uint32_t providers) const {
  const uint64_t w = uint64_t{m_Pipe.rate} * targetMs / 1000 + PipeFloor(providers);
  return static_cast<uint32_t>(std::min<uint64_t>(w, kPipeMaxWindow));
}
