/*
 * Turns parsed tracker packets into updates of the shared peer table and into replies, and runs
 * the tracker's own registration with its upstream trackers. Handle picks a handler by packet type
 * after the drop switches; the handlers build identifiers with GuidFor, check senders with SentBy,
 * and send through the ITrackerOutput they are given. Heartbeat, called on the same task,
 * registers upstream until an acknowledgement arrives through OnRegAck, then sends alive reports.
 * It also expires lower trackers and silent peers. Lists of finished games from nodes are relayed
 * upstream, and lists from registered lower trackers are entered with the holder decoded from the
 * header.
 */
#include "tracker/tracker_protocol.h"

#include <arpa/inet.h>

#include <cstring>

#include "node/peer_kind.h"
#include "node/peer_wire.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "protocol/traversal_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"

// All three switches start off and are read with relaxed loads in Handle, so a change made from
// the shell takes effect on a later packet rather than at a fixed point.
std::atomic<bool> TrackerDropSwitches::all{false};
std::atomic<bool> TrackerDropSwitches::joins{false};
std::atomic<bool> TrackerDropSwitches::reports{false};

namespace {

// The channel state entered for every holder named in a list of finished games.
constexpr uint16_t kFinishedState = 6;

// Copies exactly h.size() bytes, so the caller's buffer must hold at least that many.
CPeerManager::Hash HashOf(const uint8_t* bytes) {
  CPeerManager::Hash h{};
  std::memcpy(h.data(), bytes, h.size());
  return h;
}

bool IsServerOrStorage(uint16_t kind) {
  return kind == static_cast<uint16_t>(PeerKind::kServer) || kind == static_cast<uint16_t>(PeerKind::kStorage);
}

// The same ports appear on the peer and in the record, with the identifier converted from the
// record's form.
CPeerBase PeerOf(const PeerRecord& record) {
  CPeerBase peer(FromGuidRecord(record.guid), record.pubTcpPort, record.pubUdpPort, record.priTcpPort,
                 record.priUdpPort);
  return peer;
}

// Port 0 is only there to build an address for formatting the IP.
std::string IpText(uint32_t ip) { return CInetAddr(ip, 0).IpText(); }

}  // namespace

CGuid CTrackerProtocol::UpstreamGuid() const {
  tovrek::MutexLock lock(&m_GuidMutex);
  return m_UpstreamGuid;
}

// The first pair containing `ip` decides, in either position. For a pair (A, B), TwinOf(A) is B,
// TwinOf(B) is A, and any other address gives 0.
uint32_t CTrackerProtocol::TwinOf(uint32_t ip) const {
  for (const AddressPair& pair : m_Setup.doubleIps) {
    if (ip == pair.first) return pair.second;
    if (ip == pair.second) return pair.first;
  }
  return 0;
}

CGuid CTrackerProtocol::GuidFor(uint32_t seenIp, uint32_t privateIp) const {
  // The pairs list a dual-carrier server's two lines in carrier order: the first address
  // is carrier 0, the second carrier 1; every other address counts as carrier 0.
  uint16_t isp = 0;
  for (const AddressPair& pair : m_Setup.doubleIps) {
    if (seenIp == pair.second) {
      isp = 1;
      break;
    }
  }
  // For a pair (A, B), a peer seen at B gets carrier 1, while one seen at A or outside every pair
  // gets carrier 0. The other fields stay zero.
  return CGuid(0, isp, 0, 0, seenIp, privateIp);
}

int CTrackerProtocol::Handle(uint16_t type, CPacketBase& packet, const CInetAddr& from, int protocol,
                             ITrackerOutput& out) {
  // Checked before the switch, so while it is on every type is dropped, even registration
  // acknowledgements.
  if (TrackerDropSwitches::all.load(std::memory_order_relaxed)) return -1;
  switch (type) {
    case TEE_PEER_REG_REQ:
      return OnRegister(packet, from, protocol, out);
    case TEE_TRACKER_REG_ACK:
      return OnRegAck(packet, from, protocol);
    case TEE_PEER_JOIN_REQ:
    case TEE_PEER_JOIN_LEFT_REQ:
    case TEE_PEER_JOIN_RIGHT_REQ:
      if (TrackerDropSwitches::joins.load(std::memory_order_relaxed)) return -1;
      return OnJoin(type, packet, from, out);
    case TEE_PEER_ALIVE_MSG:
      return OnKeepAlive(packet, from);
    case TEE_PEER_LEAVE_REQ:
      return OnLeave(packet, from);
    case TEE_PEER_REPORT_SEEPD:
      if (TrackerDropSwitches::reports.load(std::memory_order_relaxed)) return -1;
      return OnSpeedReport(packet, from);
    case TEE_NAT_TRANS_REQ:
      return OnNatRequest(packet, from, out);
    case STORAGE_NETBAR_FINISHEDGAME_LIST:
      return OnFinishedGames(packet, from, out);
    case TEE_TRACKER_REG_REQ:
      return OnLowerRegister(packet, from, protocol, out);
    case TEE_TRACKER_KEEPALIVE:
      return OnLowerAlive(packet, from);
    // Unknown types get no answer, and the caller treats the -1 like any refused packet.
    default:
      return -1;
  }
}

bool CTrackerProtocol::SentBy(const CGuid& guid, const CInetAddr& from) const {
  // Whoever names a peer in a keep-alive, speed report or leave must be that peer: its
  // identifier carries the address this tracker saw it register from. A process on this
  // very machine registers under its private address, so from loopback a peer is taken
  // as is the first time, and afterwards only when its record was entered from loopback
  // too: a local process cannot speak (or leave) for a peer that came from elsewhere.
  if (from.GetIp() == kLoopback) {
    // SourceOf returns 0 for a peer the table does not hold, which is the first-contact case
    // accepted below.
    const uint32_t source = m_Table.SourceOf(guid);
    return source == 0 || source == kLoopback;
  }
  if (guid.pubip == from.GetIp()) return true;
  const uint32_t twin = TwinOf(from.GetIp());
  // A peer that registered on one line of a dual-carrier pair may speak from the other line.
  return twin != 0 && guid.pubip == twin;
}

int CTrackerProtocol::OnRegister(CPacketBase& packet, const CInetAddr& from, int protocol, ITrackerOutput& out) {
  auto& reg = static_cast<CRegPacket&>(packet);
  const uint16_t kind = reg.nClientType;
  uint32_t pub = from.GetIp();
  // A local process is seen at loopback, so the address it states in the request becomes its
  // public one.
  if (pub == kLoopback) pub = reg.nAddress;
  const uint32_t pri = IsServerOrStorage(kind) ? pub : reg.nAddress;
  const CGuid guid = GuidFor(pub, pri);
  // Here protocol 0 is ITrackerOutput::kTcp. The port it was seen at goes into the TCP or UDP slot
  // of the acknowledgement, and the other slot is 0.
  const bool tcp = protocol == 0 || from.IsTcp();
  auto ack = tovrek::MakeRef<CRegAckPacket>(TEE_PEER_REG_ACK, ToGuidRecord(guid), tcp ? from.GetPort() : 0,
                                            tcp ? 0 : from.GetPort(), m_Setup.keepAliveSec);
  ack->nClientType = kind;
  return out.Reply(std::move(ack), from);
}

int CTrackerProtocol::OnRegAck(CPacketBase& packet, const CInetAddr& from, int protocol) {
  // Only a tracker we register with may tell us who we are.
  bool known = false;
  for (const CInetAddr& up : m_Setup.upstream) {
    if (up.GetIp() == from.GetIp()) known = true;
  }
  // Matching is by IP only, so any port of a configured upstream is accepted.
  if (!known) return -1;
  auto& ack = static_cast<CRegAckPacket&>(packet);
  const CGuid guid = FromGuidRecord(ack.Guid);
  {
    tovrek::MutexLock lock(&m_GuidMutex);
    m_UpstreamGuid = guid;
  }
  TEE_CONSOLE("\n%s MY PubIP:%s PriIP:%s UDPPORT = %d TCPPORT = %d \n\tMajorVer:%d MinorVer:%d SvnVer:%d\n",
              guid.ToText().c_str(), IpText(guid.pubip).c_str(), IpText(guid.priip).c_str(), ack.nPubUdpPort,
              ack.nPubTcpPort, ack.nValue2, ack.nValue4, ack.nValue3);
  TEE_CONSOLE("ProcessRegAck:SetRegState =e_peer_reg_success\n");
  // The road that carried the acknowledgement becomes the road for alive reports and relays,
  // overwriting any earlier choice.
  const bool tcp = protocol == ITrackerOutput::kTcp || from.IsTcp();
  m_nUpstreamProtocol.store(tcp ? ITrackerOutput::kTcp : ITrackerOutput::kUdp, std::memory_order_release);
  // Set last, after the identifier and protocol, so a reader that acquires kRegDone also sees
  // them.
  m_nRegState.store(kRegDone, std::memory_order_release);
  return 0;
}

int CTrackerProtocol::OnJoin(uint16_t type, CPacketBase& packet, const CInetAddr& from, ITrackerOutput& out) {
  auto& join = static_cast<CPeerJoinGamePacket&>(packet);
  // The plain join passes direction 0, left passes -1 and right passes 1, as FindPeers takes them.
  const int direction = type == TEE_PEER_JOIN_LEFT_REQ ? -1 : type == TEE_PEER_JOIN_RIGHT_REQ ? 1 : 0;
  std::vector<CPeerBase> peers;
  const int found = m_Table.FindPeers(HashOf(join.JoinHash.data()), FromGuidRecord(join.Peer.guid), direction,
                                      CPeerManager::kJoinAnswerPeers, &peers);
  // No peers found means no answer is sent at all, not an empty list.
  if (found <= 0) return -1;
  auto answer = tovrek::MakeRef<CPeerListPacket>(TEE_PEER_JOIN_ACK, join.JoinHash.data());
  answer->nParam1 = join.nKeepAlive;  // the joiner's sequence value, echoed
  answer->nParam2 = join.nParam2;
  for (const CPeerBase& p : peers) answer->AddPeer(ToPeerRecord(p));
  return out.Reply(std::move(answer), from);
}

int CTrackerProtocol::OnKeepAlive(CPacketBase& packet, const CInetAddr& from) {
  auto& alive = static_cast<CPeerKeepAlivePacket&>(packet);
  const CPeerBase peer = PeerOf(alive.Peer);
  // A zero identifier is refused before SentBy, so it cannot reach the loopback first-contact
  // path.
  if (peer.GetGuid().IsZero() || !SentBy(peer.GetGuid(), from)) return -1;
  return m_Table.KeepAlive(peer, alive.nKeepAlive, alive.nClientType, from.GetIp());
}

int CTrackerProtocol::OnLeave(CPacketBase& packet, const CInetAddr& from) {
  auto& leave = static_cast<CPeerRequestPacket&>(packet);
  const CGuid guid = FromGuidRecord(leave.Peer.guid);
  // An unknown peer cannot leave; asking first keeps a loopback leave from passing
  // SentBy's first-contact rule.
  if (m_Table.SourceOf(guid) == 0 || !SentBy(guid, from)) return -1;
  return m_Table.RemovePeer(guid);
}

int CTrackerProtocol::OnSpeedReport(CPacketBase& packet, const CInetAddr& from) {
  auto& report = static_cast<CPeerSpeedPacket&>(packet);
  const CPeerBase peer = PeerOf(report.Peer);
  if (peer.GetGuid().IsZero() || !SentBy(peer.GetGuid(), from)) return -1;
  PeerTransfer figures;
  figures.state = report.nState;
  figures.upSpeed = report.nUpSpeed;
  figures.downSpeed = report.nDownSpeed;
  figures.uploaded = report.nCounter2;
  figures.downloaded = report.nFinishedBytes;
  // Clamped at zero: a total of 100 with 40 finished gives 60 left, but 120 finished of 100 gives
  // 0, not a wrapped value.
  figures.left = report.nTotalBytes > report.nFinishedBytes ? report.nTotalBytes - report.nFinishedBytes : 0;
  return m_Table.UpdateChannel(HashOf(report.SpeedHash.data()), report.nTotalBytes, peer, report.nClientType,
                               figures, from.GetIp());
}

int CTrackerProtocol::OnNatRequest(CPacketBase& packet, const CInetAddr& from, ITrackerOutput& out) {
  auto& req = static_cast<CNatTransReqPkt&>(packet);
  // Only towards a peer of this tracker: otherwise anyone could have it send datagrams to
  // any address.
  if (req.nTargetIp == 0 || req.nTargetPort == 0 || !m_Table.KnowsAddress(req.nTargetIp)) return -1;
  // The command carries the requester's address and port as seen here, so the target opens towards
  // what the requester's NAT exposes.
  auto cmd = tovrek::MakeRef<CNatTransCmdPkt>(from.GetIp(), from.GetPort());
  return out.Send(std::move(cmd), CInetAddr(req.nTargetIp, req.nTargetPort));
}

bool CTrackerProtocol::AcceptsLower(uint32_t ip) const {
  if (m_Setup.acceptAnyTracker) return true;
  for (uint32_t accepted : m_Setup.acceptTrackers) {
    if (accepted == ip) return true;
  }
  return false;
}

int CTrackerProtocol::OnLowerRegister(CPacketBase& packet, const CInetAddr& from, int protocol, ITrackerOutput& out) {
  const uint32_t ip = from.GetIp();
  if (!AcceptsLower(ip)) {
    TEE_CONSOLE("Tracker: registration of a tracker at %s refused: not an accepted lower tracker\n",
                from.ToString().c_str());
    return -1;
  }
  auto& reg = static_cast<CRegPacket&>(packet);
  // A tracker is a server: the address it is seen at is the one it is reached at.
  const uint32_t pub = ip == kLoopback ? reg.nAddress : ip;
  const CGuid guid = GuidFor(pub, pub);
  // An address already registered may refresh its entry even at the limit; only a new one is
  // refused once 4096 are held.
  if (m_Lower.count(ip) == 0 && m_Lower.size() >= kMaxLowerTrackers) return -1;
  LowerTracker& lower = m_Lower[ip];
  lower.guid = guid;
  lower.lastSeen = tee_get_tick_count();
  const bool tcp = protocol == ITrackerOutput::kTcp || from.IsTcp();
  auto ack = tovrek::MakeRef<CRegAckPacket>(TEE_TRACKER_REG_ACK, ToGuidRecord(guid), tcp ? from.GetPort() : 0,
                                            tcp ? 0 : from.GetPort(), m_Setup.keepAliveSec);
  ack->nClientType = reg.nClientType;
  TEE_CONSOLE("Tracker: lower tracker %s registered\n", from.ToString().c_str());
  return out.Reply(std::move(ack), from);
}

int CTrackerProtocol::OnLowerAlive(CPacketBase& packet, const CInetAddr& from) {
  auto it = m_Lower.find(from.GetIp());
  // Reports from trackers that have not registered, or have expired, are ignored and leave the map
  // unchanged.
  if (it == m_Lower.end()) return -1;
  auto& alive = static_cast<CTrackerAlivePacket&>(packet);
  it->second.lastSeen = tee_get_tick_count();
  it->second.peers = alive.nCount1;
  it->second.games = alive.nCount2;
  return 0;
}

void CTrackerProtocol::RelayUpstream(const CSeedListPacket& list, const CInetAddr& from, ITrackerOutput& out) {
  // Without an upstream, or before the acknowledgement, the list is not passed on and nothing is
  // queued for later.
  if (m_Setup.upstream.empty() || RegState() != kRegDone) return;
  auto relay = tovrek::MakeRef<CSeedListPacket>(STORAGE_NETBAR_FINISHEDGAME_LIST, list.nClientType);
  // The holder as this tracker saw it: its address and UDP port from the datagram, its
  // TCP port as it gave it.
  uint8_t who[20] = {};
  // Bytes 0–3 hold the IP and 4–5 the UDP port, both in network order; bytes 6–7 keep what the
  // node put there. OnFinishedGames on the upstream decodes this same layout.
  const uint32_t ip = htonl(from.GetIp());
  const uint16_t udp = htons(from.GetPort());
  std::memcpy(who, &ip, 4);
  std::memcpy(who + 4, &udp, 2);
  std::memcpy(who + 6, list.GameHash + 6, 2);
  relay->SetGameHash(who);
  for (const auto& [gameId, hash] : list.Games()) relay->AddGame(gameId, hash.data());
  // Uses the current rotation without advancing it, so the heartbeat's next target also gets the
  // relay.
  CInetAddr to = m_Setup.upstream[m_nUpstreamRotation % m_Setup.upstream.size()];
  const int protocol = UpstreamProtocol();
  if (protocol == ITrackerOutput::kTcp) to.SetTcp();
  out.Send(std::move(relay), to, protocol);
}

int CTrackerProtocol::OnFinishedGames(CPacketBase& packet, const CInetAddr& from, ITrackerOutput& out) {
  auto& list = static_cast<CSeedListPacket&>(packet);
  const uint16_t kind = list.nClientType;
  auto lower = m_Lower.find(from.GetIp());
  if (lower != m_Lower.end()) {
    // A lower tracker passes on a node of its own: the holder is the node the header
    // names, entered under the lower tracker's address for the table's bounds.
    uint32_t ip = 0;
    uint16_t udp = 0, tcp = 0;
    std::memcpy(&ip, list.GameHash, 4);
    std::memcpy(&udp, list.GameHash + 4, 2);
    std::memcpy(&tcp, list.GameHash + 6, 2);
    ip = ntohl(ip);
    udp = ntohs(udp);
    tcp = ntohs(tcp);
    // A header without an IP or UDP port names no reachable holder, so the list is refused and
    // lastSeen is not refreshed.
    if (ip == 0 || udp == 0) return -1;
    lower->second.lastSeen = tee_get_tick_count();
    // The lower tracker's node gets the same ports for public and private use, and its records
    // take the lower tracker's address as their source.
    CPeerBase holder(GuidFor(ip, ip), tcp, udp, tcp, udp);
    PeerTransfer finished;
    finished.state = kFinishedState;
    for (const auto& [gameId, hash] : list.Games()) m_Table.UpdateChannel(hash, 0, holder, kind, finished, from.GetIp());
    // Returns before RelayUpstream, so lists taken from a lower tracker are not passed further up
    // the chain.
    return 0;
  }
  RelayUpstream(list, from, out);
  const uint32_t seen = from.GetIp();
  // A list of finished games comes from servers: their private address is their public one.
  CPeerBase self(GuidFor(seen, seen), 0, from.GetPort(), 0, from.GetPort());
  const uint32_t twinIp = TwinOf(seen);
  // Built even when there is no twin; it is only entered when twinIp is non-zero.
  CPeerBase twin(GuidFor(twinIp, twinIp), 0, from.GetPort(), 0, from.GetPort());
  PeerTransfer finished;
  finished.state = kFinishedState;
  for (const auto& [gameId, hash] : list.Games()) {
    m_Table.UpdateChannel(hash, 0, self, kind, finished, seen);
    if (twinIp) m_Table.UpdateChannel(hash, 0, twin, kind, finished, seen);
  }
  return 0;
}

void CTrackerProtocol::Heartbeat(uint32_t now, const PeerRecord& self, uint16_t clientType, ITrackerOutput& out) {
  // The first beat fixes the reference ticks, so the TCP retry and maintenance are timed from it
  // rather than from tick 0.
  if (!m_bBeatStarted) {
    m_bBeatStarted = true;
    m_nMaintenanceRef = now;
    m_nLastTcpRegister = now;
  }
  ++m_nBeats;
  if (!m_Setup.upstream.empty()) {
    if (RegState() != kRegDone) {
      TEE_CONSOLE("HeartBeatBody:%u\n", now);
      // Each unanswered beat tries the next upstream in turn over UDP, so with two upstreams the
      // requests alternate.
      const CInetAddr& to = m_Setup.upstream[m_nUpstreamRotation++ % m_Setup.upstream.size()];
      auto reg = tovrek::MakeRef<CRegPacket>(self.guid.priip, self.priTcpPort, self.priUdpPort, clientType,
                                             TEE_TRACKER_REG_REQ);
      out.Send(std::move(reg), to, ITrackerOutput::kUdp);
      // Unsigned subtraction keeps this correct across a tick wrap. On the first beat the
      // difference is 0, so the first TCP attempt comes 180000 ms later, every 18th beat at a 10 s
      // heartbeat.
      if (now - m_nLastTcpRegister >= kTcpRegisterRetryMs) {
        m_nLastTcpRegister = now;
        TEE_CONSOLE("Tracker: registration unanswered for %u ms, trying TCP to %s\n", kTcpRegisterRetryMs,
                    to.ToString().c_str());
        CInetAddr tcpTo = to;
        tcpTo.SetTcp();
        out.Send(tovrek::MakeRef<CRegPacket>(self.guid.priip, self.priTcpPort, self.priUdpPort, clientType,
                                             TEE_TRACKER_REG_REQ),
                 tcpTo, ITrackerOutput::kTcp);
      }
      // Set after sending. Any acknowledgement is handled on this same task, so it can only arrive
      // between beats and turn the state to kRegDone.
      m_nRegState.store(kRegWaiting, std::memory_order_release);
      TEE_CONSOLE("Register:SetRegState =e_peer_reg_waitguid\n");
    } else if (m_nBeats % kAliveEveryBeats == 0) {
      const TableCounts counts = m_Table.Counts();
      CInetAddr to = m_Setup.upstream[m_nUpstreamRotation++ % m_Setup.upstream.size()];
      const int protocol = UpstreamProtocol();
      if (protocol == ITrackerOutput::kTcp) to.SetTcp();
      auto alive = tovrek::MakeRef<CTrackerAlivePacket>(ToGuidRecord(UpstreamGuid()), counts.peers, counts.channels);
      out.Send(std::move(alive), to, protocol);
    }
  }
  for (auto it = m_Lower.begin(); it != m_Lower.end();) {
    // Erase returns the next iterator, which keeps the loop valid while removing entries silent
    // for more than 180000 ms.
    it = now - it->second.lastSeen > kLowerTrackerSilentMs ? m_Lower.erase(it) : std::next(it);
  }
  // With keepAliveSec of 30, the limit is 30 × 1000 × 4 = 120000 ms.
  const size_t expired = m_Table.ExpireSilent(now, SilentLimitMs());
  if (expired > 0) TEE_CONSOLE("Tracker: %zu silent peers forgotten\n", expired);
  if (now - m_nMaintenanceRef >= kMaintenanceMs) {
    m_nMaintenanceRef = now;
    m_Table.Maintain();
  }
}
