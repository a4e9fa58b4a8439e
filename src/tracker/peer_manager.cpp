/*
 * Keeps the tracker's peer table. Every contact passes through EnterPeer, which refreshes a known
 * record or, within the MaxPeers and per-address bounds, creates one and raises the per-source,
 * per-kind and storage indexes that ErasePeer later lowers again. UpdateChannel also finds or
 * creates the game's channel in its hash bucket and hands it the peer's figures. ErasePeer,
 * reached from RemovePeer and ExpireSilent, takes the peer out of each of its channels and files
 * one departed record per game in a bounded list with a map index. Maintain drops empty channels
 * and rebuilds the transfer totals. Every public method takes m_Mutex, and the private helpers
 * expect it held.
 */
#include "tracker/peer_manager.h"

#include <algorithm>
#include <iterator>

#include "node/peer_kind.h"
#include "runtime/inet_addr.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"

size_t CPeerManager::BucketOf(const Hash& hash) {
  // FNV-1a over the whole hash: game hashes are SHA-1 values, but a crafted announce may
  // pick them, so every byte counts towards the bucket.
  uint32_t h = 2166136261u;
  for (uint8_t b : hash) h = (h ^ b) * 16777619u;
  // The mask acts as a modulo only because kBuckets is a power of two; a hash that folds to
  // 0x12345678 lands in bucket 0x678.
  return h & (kBuckets - 1);
}

void CPeerManager::SetLimits(const TrackerLimits& limits) {
  tovrek::MutexLock lock(&m_Mutex);
  m_Limits = limits;
}

TrackerLimits CPeerManager::Limits() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Limits;
}

void CPeerManager::NoteRefusal(const char* what, uint32_t source) {
  // Counted before the rate check, so Refused() reports every refusal even when its log line is
  // suppressed.
  ++m_nRefused;
  // One line per burst: a flood must not turn into a flood of log lines.
  const uint32_t now = tee_get_tick_count();
  // Unsigned subtraction keeps the window correct across tick wrap. The flag makes the very first
  // refusal log even when the tick is still below the interval, for example now = 3000 with
  // m_nLastRefusalLog = 0.
  if (m_bRefusalLogged && now - m_nLastRefusalLog < kRefusalLogEveryMs) return;
  m_bRefusalLogged = true;
  m_nLastRefusalLog = now;
  TEE_LOG(LOG_WARNING, "Tracker", "%s: contact from %s refused (%llu refused so far)\n", what,
          CInetAddr(source, 0).IpText().c_str(), static_cast<unsigned long long>(m_nRefused));
}

CPeerInfo* CPeerManager::EnterPeer(const CPeerBase& peer, uint16_t kind, uint32_t source) {
  auto it = m_Peers.find(peer.GetGuid());
  // A known identifier is refreshed and returned before any bound is checked, so a lowered limit
  // never refuses or evicts a record that already exists.
  if (it != m_Peers.end()) {
    it->second->RefreshPorts(peer);
    it->second->SetLastSeen(tee_get_tick_count());
    return it->second.get();
  }
  // This fallback is also the value stored by SetSource, so ErasePeer later decrements the same
  // m_PerSource entry that is incremented here.
  if (source == 0) source = peer.GetGuid().pubip;
  // A zero bound means no bound; with maxPeers = 500, the 501st new identifier is refused.
  if (m_Limits.maxPeers && m_Peers.size() >= m_Limits.maxPeers) {
    NoteRefusal("the peer table is full (MaxPeers)", source);
    return nullptr;
  }
  auto count = m_PerSource.find(source);
  const uint32_t held = count == m_PerSource.end() ? 0 : count->second;
  if (m_Limits.peersPerAddress && held >= m_Limits.peersPerAddress) {
    NoteRefusal("one address holds its share of identifiers (MaxPeersPerAddress)", source);
    return nullptr;
  }
  // The per-source count rises only once the record is certain to be created, which matches the
  // single decrement in ErasePeer.
  ++m_PerSource[source];
  auto info = std::make_unique<CPeerInfo>(peer);
  CPeerInfo* raw = info.get();
  raw->SetKind(kind);
  // CountedKind remembers the slot of m_KindCounts that was incremented, so ErasePeer decrements
  // that slot even after a later SetKind changes the kind.
  raw->SetCountedKind(kind);
  raw->SetLastSeen(tee_get_tick_count());
  raw->SetSource(source);
  // Kinds beyond the four counter slots are entered but not counted.
  if (kind < m_KindCounts.size()) ++m_KindCounts[kind];
  // m_StoragePeers holds a raw pointer into the record owned by m_Peers; ErasePeer removes the
  // pointer before the record is destroyed.
  if (kind == static_cast<uint16_t>(PeerKind::kStorage)) m_StoragePeers[peer.GetGuid()] = raw;
  m_Peers.emplace(peer.GetGuid(), std::move(info));
  return raw;
}

CTrackerChannel* CPeerManager::FindChannel(const Hash& game) {
  // Several games can share a bucket, so the scan compares the full hash.
  for (auto& ch : m_Buckets[BucketOf(game)]) {
    if (ch->GameHash() == game) return ch.get();
  }
  return nullptr;
}

int CPeerManager::KeepAlive(const CPeerBase& peer, uint32_t keepAlive, uint16_t kind, uint32_t source) {
  tovrek::MutexLock lock(&m_Mutex);
  CPeerInfo* info = EnterPeer(peer, kind, source);
  if (!info) return -1;
  info->SetKeepAlive(keepAlive);
  // A new record already got its kind in EnterPeer. For a known record, only kinds up to
  // kMaxLowerKind overwrite it, so a keep-alive with a larger kind refreshes the peer without
  // changing its kind.
  if (kind <= CPeerInfo::kMaxLowerKind) info->SetKind(kind);
  return 0;
}

int CPeerManager::UpdateChannel(const Hash& game, uint64_t totalLength, const CPeerBase& peer, uint16_t kind,
                                const PeerTransfer& figures, uint32_t source) {
  tovrek::MutexLock lock(&m_Mutex);
  CTrackerChannel* channel = FindChannel(game);
  // The game bound is checked before EnterPeer, so a refused new game leaves no new peer record
  // behind. A game whose channel already exists never counts against MaxGames.
  if (!channel && m_Limits.maxGames && m_nChannels >= m_Limits.maxGames) {
    NoteRefusal("the table holds its most games (MaxGames)", source ? source : peer.GetGuid().pubip);
    return -1;
  }
  CPeerInfo* info = EnterPeer(peer, kind, source);
  if (!info) return -1;
  // A game the peer is already listed in passes even at the limit, so repeat reports keep flowing.
  // When a new game is refused here, the peer's record has already been entered or refreshed.
  if (m_Limits.gamesPerPeer && info->Channels().size() >= m_Limits.gamesPerPeer && !info->Channels().count(game)) {
    NoteRefusal("one peer is listed in its most games (MaxGamesPerPeer)", info->Source());
    return -1;
  }
  // The channel is created only after every bound has passed, so a refused call adds no channel.
  if (!channel) {
    auto& bucket = m_Buckets[BucketOf(game)];
    bucket.push_back(std::make_unique<CTrackerChannel>(game));
    channel = bucket.back().get();
    ++m_nChannels;
  }
  info->SetKind(kind);
  info->AddChannel(game);
  // Coming back to a game drops its departed record, so one peer and game never show as both
  // online and gone. The empty check skips the lookup in the common case.
  if (!m_DepartedIndex.empty()) {
    auto gone = m_DepartedIndex.find(DepartedKey{peer.GetGuid(), game});
    if (gone != m_DepartedIndex.end()) {
      m_Departed.erase(gone->second);
      m_DepartedIndex.erase(gone);
    }
  }
  // The flag tells the channel whether this peer counts as a server, judged on the lower kind
  // after SetKind above.
  channel->Update(*info, info->LowerKind() == static_cast<uint16_t>(PeerKind::kServer), totalLength, figures);
  return 0;
}

uint32_t CPeerManager::SourceOf(const CGuid& guid) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Peers.find(guid);
  return it == m_Peers.end() ? 0 : it->second->Source();
}

uint64_t CPeerManager::Refused() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_nRefused;
}

void CPeerManager::ErasePeer(PeerMap::iterator it, bool silent) {
  const CGuid guid = it->first;
  const uint32_t now = tee_get_tick_count();
  // One departed record is kept per game the peer was in, and they all share the same goneAt tick.
  for (const Hash& game : it->second->Channels()) {
    CTrackerChannel* channel = FindChannel(game);
    if (!channel) continue;
    DepartedPeer gone;
    gone.view = ViewOf(*it->second);
    gone.game = game;
    gone.goneAt = now;
    gone.silent = silent;
    // The figures are read before Remove, because afterwards the channel no longer holds them for
    // this peer.
    channel->Figures(guid, &gone.view.figures);
    channel->Remove(guid);
    const DepartedKey key{guid, game};
    // An older record of the same peer and game is replaced, which keeps the index one-to-one with
    // the list and moves the record to the back as the newest.
    if (auto old = m_DepartedIndex.find(key); old != m_DepartedIndex.end()) {
      m_Departed.erase(old->second);
      m_DepartedIndex.erase(old);
    }
    // At kMaxDeparted, the oldest record at the front is dropped from both the index and the list
    // before appending; with 4096 records kept, the 4097th departure pushes out the first.
    if (m_Departed.size() >= kMaxDeparted) {
      m_DepartedIndex.erase(DepartedKey{m_Departed.front().view.peer.GetGuid(), m_Departed.front().game});
      m_Departed.pop_front();
    }
    // The index stores list iterators, which stay valid when other elements of a std::list are
    // erased.
    m_DepartedIndex.emplace(key, m_Departed.insert(m_Departed.end(), std::move(gone)));
  }
  const uint16_t kind = it->second->CountedKind();
  // The zero check keeps the counter from wrapping below zero.
  if (kind < m_KindCounts.size() && m_KindCounts[kind] > 0) --m_KindCounts[kind];
  m_StoragePeers.erase(guid);
  auto count = m_PerSource.find(it->second->Source());
  // A source address whose count reaches zero is erased, so m_PerSource holds only addresses that
  // still have records.
  if (count != m_PerSource.end() && --count->second == 0) m_PerSource.erase(count);
  // Erased last, because the record is read above; `it` is invalid afterwards.
  m_Peers.erase(it);
}

int CPeerManager::RemovePeer(const CGuid& guid) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Peers.find(guid);
  if (it == m_Peers.end()) return -1;
  ErasePeer(it, false);
  return 0;
}

int CPeerManager::PinPeer(const CGuid& guid) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Peers.find(guid);
  if (it == m_Peers.end()) return -1;
  it->second->SetPinned(true);
  return 0;
}

int CPeerManager::AllowSilence(const CGuid& guid, uint32_t ms) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Peers.find(guid);
  if (it == m_Peers.end()) return -1;
  it->second->SetAllowedSilenceMs(ms);
  return 0;
}

size_t CPeerManager::ExpireSilent(uint32_t now, uint32_t silentMs) {
  tovrek::MutexLock lock(&m_Mutex);
  size_t removed = 0;
  for (auto it = m_Peers.begin(); it != m_Peers.end();) {
    const CPeerInfo& info = *it->second;
    // A record refreshed after `now` was read (another thread's contact) shows a huge
    // unsigned age; only ages within half the tick range count as silence.
    const uint32_t age = now - info.LastSeen();
    // A peer's own allowance can only lengthen the wait. With silentMs 60000, an allowance of
    // 300000 gives 300000, and an allowance of 0 leaves 60000.
    const uint32_t limit = std::max(silentMs, info.AllowedSilenceMs());
    // With now = 100 and LastSeen = 200, the age is 0xFFFFFF9C, above 0x80000000, so the peer is
    // kept.
    if (info.Pinned() || age <= limit || age > 0x80000000u) {
      ++it;
      continue;
    }
    // The post-increment advances past the element before ErasePeer erases it, since std::map
    // erase invalidates only the erased iterator.
    ErasePeer(it++, true);
    ++removed;
  }
  return removed;
}

int CPeerManager::FindPeers(const Hash& game, const CGuid& joiner, int direction, size_t count,
                            std::vector<CPeerBase>* out) {
  tovrek::MutexLock lock(&m_Mutex);
  CTrackerChannel* channel = FindChannel(game);
  if (!channel) return -1;
  // The records stay put while the table lock is held.
  const std::vector<const CPeerBase*> picked =
      channel->Pick(joiner, direction, count, kJoinServerPeers, m_Limits.joinPeersPerAddress);
  if (out) {
    // Appends to whatever `out` already holds; the return value counts only the peers added by
    // this call.
    out->reserve(out->size() + picked.size());
    for (const CPeerBase* p : picked) out->push_back(*p);
  }
  return static_cast<int>(picked.size());
}

void CPeerManager::Maintain() {
  tovrek::MutexLock lock(&m_Mutex);
  uint64_t up = 0, down = 0;
  for (auto& bucket : m_Buckets) {
    for (auto it = bucket.begin(); it != bucket.end();) {
      CTrackerChannel& ch = **it;
      // A game nobody holds any more is forgotten, so crafted game hashes cannot pile up.
      if (ch.Empty()) {
        // erase returns the next iterator, so the loop does not advance again. Releasing the
        // unique_ptr destroys the channel.
        it = bucket.erase(it);
        --m_nChannels;
        continue;
      }
      // Recompute runs before Summary so that the summed figures come from this run.
      ch.Recompute();
      const ChannelSummary s = ch.Summary();
      up += s.uploaded;
      down += s.downloaded;
      ++it;
    }
  }
  m_nUploaded = up;
  m_nDownloaded = down;
}

TableCounts CPeerManager::Counts() {
  tovrek::MutexLock lock(&m_Mutex);
  TableCounts c;
  c.peers = static_cast<uint32_t>(m_Peers.size());
  c.storagePeers = static_cast<uint32_t>(m_StoragePeers.size());
  c.channels = m_nChannels;
  c.byKind = m_KindCounts;
  c.uploaded = m_nUploaded;
  c.downloaded = m_nDownloaded;
  return c;
}

bool CPeerManager::HasPeer(const CGuid& guid) {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Peers.count(guid) != 0;
}

bool CPeerManager::KnowsAddress(uint32_t ip) {
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [guid, info] : m_Peers) {
    if (guid.pubip == ip) return true;
  }
  return false;
}

PeerView CPeerManager::ViewOf(const CPeerInfo& info) {
  PeerView v;
  v.peer = info;
  v.lowerKind = info.LowerKind();
  v.upperKind = info.UpperKind();
  v.keepAlive = info.KeepAlive();
  v.channels = static_cast<uint32_t>(info.Channels().size());
  v.lastSeen = info.LastSeen();
  return v;
}

std::vector<DepartedPeer> CPeerManager::Departed() {
  tovrek::MutexLock lock(&m_Mutex);
  return std::vector<DepartedPeer>(m_Departed.begin(), m_Departed.end());
}

bool CPeerManager::FindPeer(const CGuid& guid, PeerView* out) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Peers.find(guid);
  if (it == m_Peers.end()) return false;
  if (out) *out = ViewOf(*it->second);
  return true;
}

std::vector<PeerView> CPeerManager::AllPeers() {
  std::vector<PeerView> out;
  tovrek::MutexLock lock(&m_Mutex);
  // Reserved under the lock, so the size matches the loop that follows.
  out.reserve(m_Peers.size());
  for (const auto& [guid, info] : m_Peers) out.push_back(ViewOf(*info));
  return out;
}

std::vector<PeerView> CPeerManager::Peers(size_t beginAt, size_t max, int kind) {
  std::vector<PeerView> out;
  tovrek::MutexLock lock(&m_Mutex);
  size_t index = 0;
  for (const auto& [guid, info] : m_Peers) {
    // The kind filter runs before beginAt is counted, so beginAt skips matching peers only; kind 2
    // with beginAt 10 starts at the 11th peer of kind 2.
    if (out.size() >= max) break;
    if (kind >= 0 && info->LowerKind() != kind) continue;
    if (index++ < beginAt) continue;
    out.push_back(ViewOf(*info));
  }
  return out;
}

std::vector<ChannelSummary> CPeerManager::Channels(size_t beginAt, size_t max) {
  std::vector<ChannelSummary> out;
  tovrek::MutexLock lock(&m_Mutex);
  size_t index = 0;
  for (auto& bucket : m_Buckets) {
    for (auto& ch : bucket) {
      // Positions follow bucket order, then insertion order within a bucket, so an index names a
      // different channel once channels are added or dropped.
      if (out.size() >= max) return out;
      if (index++ < beginAt) continue;
      out.push_back(ch->Summary());
    }
  }
  return out;
}

bool CPeerManager::ChannelInfo(const Hash& game, ChannelSummary* out) {
  tovrek::MutexLock lock(&m_Mutex);
  CTrackerChannel* channel = FindChannel(game);
  if (!channel) return false;
  if (out) *out = channel->Summary();
  return true;
}

std::vector<PeerView> CPeerManager::ChannelPeers(const Hash& game, size_t beginAt, size_t max) {
  std::vector<PeerView> out;
  tovrek::MutexLock lock(&m_Mutex);
  CTrackerChannel* channel = FindChannel(game);
  if (!channel) return out;
  for (const auto& [guid, figures] : channel->Entries(beginAt, max)) {
    auto it = m_Peers.find(guid);
    // A channel entry whose peer has no record is skipped, so the result can be shorter than the
    // page the channel returned.
    if (it == m_Peers.end()) continue;
    PeerView v = ViewOf(*it->second);
    v.figures = figures;
    out.push_back(std::move(v));
  }
  return out;
}
