#include "tracker/tracker_channel.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "runtime/tee_clock.h"

uint32_t* CTrackerChannel::CounterFor(uint16_t state, uint32_t* finished, uint32_t* downloading, uint32_t* paused) {
  if (state == kStateFinished) return finished;
  if (state == kStateDownloading) return downloading;
  return paused;
}

void CTrackerChannel::CountState(uint16_t state, int delta) {
  uint32_t* counter = CounterFor(state, &m_nFinished, &m_nDownloading, &m_nPaused);
  if (delta > 0) {
    ++*counter;
  } else if (*counter > 0) {
    --*counter;
  }
}

void CTrackerChannel::Update(const CPeerBase& peer, bool server, uint64_t totalLength, const PeerTransfer& figures) {
  tovrek::MutexLock lock(&m_Mutex);
  if (m_nTotalLength == 0 || (totalLength != 0 && totalLength != m_nTotalLength)) m_nTotalLength = totalLength;
  const CGuid& guid = peer.GetGuid();
  PeerTransfer stamped = figures;
  stamped.reportedAt = tee_get_tick_count();
  stamped.progressAt = stamped.reportedAt;
  auto [it, inserted] = m_Main.try_emplace(guid, Entry{stamped, &peer});
  if (inserted) {
    CountState(figures.state, +1);
  } else {
    const PeerTransfer& old = it->second.figures;
    // Every peer sits in exactly one state counter: the one of the state it last reported.
    if (old.state != figures.state) {
      CountState(old.state, -1);
      CountState(figures.state, +1);
    }
    if (old.state == figures.state && old.downloaded == figures.downloaded && old.left == figures.left) {
      stamped.progressAt = old.progressAt;
    }
    it->second = Entry{stamped, &peer};
  }
  if (server) {
    m_Servers.insert_or_assign(guid, &peer);
  } else {
    m_Servers.erase(guid);
  }
}

bool CTrackerChannel::Remove(const CGuid& peer) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Main.find(peer);
  if (it == m_Main.end()) return false;
  CountState(it->second.figures.state, -1);
  m_Main.erase(it);
  m_Servers.erase(peer);
  return true;
}

bool CTrackerChannel::Empty() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Main.empty();
}

namespace {

// Walks outwards from `pos` in a sorted container: the nearest before, the nearest after,
// and so on (or one side only), handing each element to `take` until it says stop.
// `leftEnd` is the first element not before the start, `rightBegin` the first after it;
// they differ when the start itself is listed (it is then skipped).
template <class Container, class Take>
void WalkFrom(const Container& c, typename Container::const_iterator leftEnd,
              typename Container::const_iterator rightBegin, int direction, Take take) {
  auto right = rightBegin;
  auto left = leftEnd;
  bool leftOpen = direction <= 0 && left != c.begin();
  bool rightOpen = direction >= 0 && right != c.end();
  // Each round consumes at least one element, so the walk ends after c.size() rounds.
  for (size_t guard = 0; (leftOpen || rightOpen) && guard <= c.size(); ++guard) {
    if (leftOpen) {
      --left;
      if (!take(*left)) return;
      leftOpen = left != c.begin();
    }
    if (rightOpen) {
      if (!take(*right)) return;
      ++right;
      rightOpen = right != c.end();
    }
  }
}

}  // namespace

std::vector<const CPeerBase*> CTrackerChannel::Pick(const CGuid& joiner, int direction, size_t count,
                                                    size_t maxServers, uint32_t perAddress) {
  std::vector<const CPeerBase*> out;
  if (count == 0) return out;
  tovrek::MutexLock lock(&m_Mutex);
  out.reserve(std::min(count, m_Main.size()));
  const size_t servers = std::min(count, maxServers);
  auto takeServer = [&](const std::pair<const CGuid, const CPeerBase*>& e) {
    if (out.size() >= servers) return false;
    if (!(e.first == joiner)) out.push_back(e.second);
    return out.size() < servers;
  };
  if (servers > 0) WalkFrom(m_Servers, m_Servers.lower_bound(joiner), m_Servers.upper_bound(joiner), 0, takeServer);
  const size_t fromServers = out.size();
  // With a bound per address, peers of an address that has its share are put aside and
  // only given when the walk found too few others: one address that entered thousands of
  // identifiers cannot fill an answer while other peers exist. The walk looks at a bounded
  // number of entries so a crowded game costs every join the same.
  std::vector<const CPeerBase*> spare;
  std::unordered_map<uint32_t, uint32_t> perIp;
  size_t looked = 0;
  const size_t lookLimit = perAddress ? std::max<size_t>(kJoinScanEntries, count) : SIZE_MAX;
  auto takePeer = [&](const std::pair<const CGuid, Entry>& e) {
    if (out.size() >= count || looked >= lookLimit) return false;
    ++looked;
    if (e.first == joiner) return true;
    // Servers already given stay out of the walk (a server is in both lists).
    if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(fromServers), e.second.peer) !=
        out.begin() + static_cast<std::ptrdiff_t>(fromServers)) {
      return true;
    }
    const uint32_t ip = e.first.pubip;
    if (perAddress && ip != joiner.pubip && perIp[ip]++ >= perAddress) {
      if (spare.size() < count) spare.push_back(e.second.peer);
      return true;
    }
    out.push_back(e.second.peer);
    return out.size() < count;
  };
  // From the joiner's own position; a joiner that is listed is skipped, not counted.
  WalkFrom(m_Main, m_Main.lower_bound(joiner), m_Main.upper_bound(joiner), direction, takePeer);
  for (size_t i = 0; i < spare.size() && out.size() < count; ++i) out.push_back(spare[i]);
  return out;
}

void CTrackerChannel::Recompute() {
  tovrek::MutexLock lock(&m_Mutex);
  uint32_t minSpeed = 0, maxSpeed = 0;
  uint64_t sum = 0, up = 0, down = 0;
  bool first = true;
  for (const auto& [guid, entry] : m_Main) {
    const PeerTransfer& f = entry.figures;
    const uint32_t speed = f.downSpeed;
    if (first || speed < minSpeed) minSpeed = speed;
    if (first || speed > maxSpeed) maxSpeed = speed;
    first = false;
    sum += speed;
    up += f.uploaded;
    down += f.downloaded;
  }
  m_nMinSpeed = minSpeed;
  m_nMaxSpeed = maxSpeed;
  m_nAvgSpeed = m_Main.empty() ? 0 : static_cast<uint32_t>(sum / m_Main.size());
  m_nUploaded = up;
  m_nDownloaded = down;
}

ChannelSummary CTrackerChannel::Summary() {
  tovrek::MutexLock lock(&m_Mutex);
  ChannelSummary s;
  s.hash = m_Hash;
  s.totalLength = m_nTotalLength;
  s.peers = static_cast<uint32_t>(m_Main.size());
  s.servers = static_cast<uint32_t>(m_Servers.size());
  s.finished = m_nFinished;
  s.downloading = m_nDownloading;
  s.paused = m_nPaused;
  s.minSpeed = m_nMinSpeed;
  s.maxSpeed = m_nMaxSpeed;
  s.avgSpeed = m_nAvgSpeed;
  s.uploaded = m_nUploaded;
  s.downloaded = m_nDownloaded;
  return s;
}

std::vector<std::pair<CGuid, PeerTransfer>> CTrackerChannel::Entries(size_t beginAt, size_t max) {
  std::vector<std::pair<CGuid, PeerTransfer>> out;
  tovrek::MutexLock lock(&m_Mutex);
  if (beginAt >= m_Main.size()) return out;
  auto it = std::next(m_Main.begin(), static_cast<std::ptrdiff_t>(beginAt));
  for (; it != m_Main.end() && out.size() < max; ++it) out.emplace_back(it->first, it->second.figures);
  return out;
}

bool CTrackerChannel::Figures(const CGuid& peer, PeerTransfer* out) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Main.find(peer);
  if (it == m_Main.end()) return false;
  if (out) *out = it->second.figures;
  return true;
}
