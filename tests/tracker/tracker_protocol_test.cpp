// The tracker protocol over UDP against a node in this process that carries the tracker:
// registration, joins in each direction, leave, speed reports, NAT brokering and the
// finished-game list with its twin address; then the heartbeat (upstream registration,
// alive reports, maintenance) and the drop switches with a recording output.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"
#include "node/client_peer.h"
#include "node/peer_wire.h"
#include "node_wire.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "protocol/traversal_packets.h"
#include "protocol/wire_format.h"
#include "runtime/timer_service.h"
#include "support/manual_clock.h"
#include "tracker/tracker_peer.h"

using namespace std::chrono_literals;
using tovrek::test::Bytes;
using tovrek::test::IpOf;
using tovrek::test::UdpEndpoint;
using Hash = CPeerManager::Hash;

namespace {

// Empty bytes when the packet cannot be written, so a send then carries nothing parsable.
Bytes Serialise(const CPacketBase& packet) {
  RingBuffer buf;
  if (packet.ToBuffer(buf) != 0) return {};
  return Bytes(buf.Data(), buf.Data() + buf.Length());
}

template <class T>
std::optional<T*> Parse(const Bytes& bytes, T* into) {
  CBufferBase buf(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (into->FromBuffer(buf) != 0) return std::nullopt;
  return into;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 3s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Byte i is seed + 7 * i, cut to 8 bits; seed 1 gives 1, 8, 15, ….
Hash GameHash(uint8_t seed) {
  Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + i * 7);
  return h;
}

// Public and private address and both UDP ports are the same, so a record built here matches the
// peers made by PeerAt.
PeerRecord RecordAt(uint32_t ip, uint16_t port = 7000) {
  PeerRecord r;
  r.guid.pubip = ip;
  r.guid.priip = ip;
  r.pubUdpPort = port;
  r.priUdpPort = port;
  return r;
}

// Built from RecordAt's guid, so table entries made here equal the ones the tracker creates from
// packets that carry RecordAt(ip).
CPeerBase PeerAt(uint32_t ip) {
  return CPeerBase(FromGuidRecord(RecordAt(ip).guid), 0, 7000, 0, 7000);
}

// A node on 127.0.0.1 whose embedded tracker answers on its UDP port; timers tick only
// when the test says so.
struct TrackerOnNode {
  // The timers run at 200 ms per tick from a manual source, so a test fires heartbeats with
  // Tick(kHeartbeatMs / 200). Port 0 lets the system pick free ports; udp() reads the port
  // actually bound. ok is true only when the tracker, the node and the transmitter all start.
  explicit TrackerOnNode(TrackerSetup setup = {}) {
    timers.Init(200, CTimerService::TickSource::kManual);
    node = std::make_unique<CClientPeer>("127.0.0.1", &timers);
    tracker = std::make_unique<CTrackerPeer>(*node, std::move(setup));
    node->AddPort(0, CSysPeer::kPortUdp);
    node->AddPort(0, CSysPeer::kPortTcp);
    node->AddPort(0, CSysPeer::kPortHttp);
    node->SetTrackerRouter(tracker.get());
    ok = tracker->Start() == 0 && node->Initialize() == 0 && node->StartTransmitter() == 0;
  }
  // The tracker is stopped before the node it rides on, and the timers last.
  ~TrackerOnNode() {
    tracker->Stop();
    node->Stop();
    timers.Deinit();
  }
  uint16_t udp() { return node->GetPriUdpPort(); }
  bool Send(UdpEndpoint& from, const CPacketBase& packet) { return from.SendTo(Serialise(packet), "127.0.0.1", udp()); }
  // Sends and waits until the tracker's task has handled it.
  bool SendHandled(UdpEndpoint& from, const CPacketBase& packet) {
    // Waits for the handled count to pass its earlier value. Packets that get no reply need this
    // before the test checks the table or asserts that nothing came back.
    const uint64_t before = tracker->Handled();
    return Send(from, packet) && WaitUntil([&] { return tracker->Handled() > before; });
  }

  CTimerService timers;
  std::unique_ptr<CClientPeer> node;
  std::unique_ptr<CTrackerPeer> tracker;
  bool ok = false;
};

// Public addresses in the order the list gives them.
std::vector<uint32_t> PeerIps(const CPeerListPacket& list) {
  std::vector<uint32_t> out;
  for (const PeerRecord& r : list.Peers()) out.push_back(r.guid.pubip);
  return out;
}

}  // namespace

TEST(TrackerProtocol, RegistrationAnswersWithTheSeenAddressAndTheKeepAlive) {
  TrackerSetup setup;
  setup.keepAliveSec = 45;
  TrackerOnNode t(std::move(setup));
  ASSERT_TRUE(t.ok);
  UdpEndpoint peer("127.0.0.2");
  ASSERT_TRUE(peer.ok());
  const uint32_t privateIp = IpOf("192.168.1.5");
  struct Case {
    uint16_t kind;
    uint32_t wantPrivate;
  };
  // A client keeps the private address it reports; a server or storage peer is known by
  // its public one only.
  for (const Case& c : {Case{1, privateIp}, Case{2, privateIp}, Case{0, IpOf("127.0.0.2")}, Case{3, IpOf("127.0.0.2")}}) {
    CRegPacket reg(privateIp, 8010, 8000, c.kind);
    ASSERT_TRUE(t.Send(peer, reg));
    auto answer = peer.Recv(3s);
    ASSERT_TRUE(answer) << "kind " << c.kind;
    CRegAckPacket ack;
    ASSERT_TRUE(Parse(*answer, &ack)) << "kind " << c.kind;
    EXPECT_EQ(ack.nType, TEE_PEER_REG_ACK);
    EXPECT_EQ(ack.nTaskId, tovrek::wire::kTaskClient);
    // The public address and port are the ones the tracker saw on the datagram, not ones the
    // packet claims.
    EXPECT_EQ(ack.Guid.pubip, IpOf("127.0.0.2"));
    EXPECT_EQ(ack.Guid.priip, c.wantPrivate) << "kind " << c.kind;
    EXPECT_EQ(ack.nPubUdpPort, peer.port());
    EXPECT_EQ(ack.nPubTcpPort, 0);
    EXPECT_EQ(ack.nKeepAliveSec, 45);
  }
}

TEST(TrackerProtocol, JoinsAreAnsweredWithPeersOnTheAskedSide) {
  TrackerOnNode t;
  ASSERT_TRUE(t.ok);
  const Hash game = GameHash(1);
  const uint32_t base = IpOf("10.0.0.0");
  // Six clients of kind 1 on hosts 1 to 6, and one kind-0 server on host 200.
  for (uint32_t host = 1; host <= 6; ++host) t.tracker->Table().UpdateChannel(game, 0, PeerAt(base + host), 1, {});
  t.tracker->Table().UpdateChannel(game, 0, PeerAt(base + 200), 0, {});
  UdpEndpoint joiner("127.0.0.2");
  ASSERT_TRUE(joiner.ok());

  struct Case {
    uint16_t type;
    uint32_t joinerHost;
    std::vector<uint32_t> wantHosts;
  };
  // The server is always first. LEFT then gives lower hosts, nearest first; RIGHT gives higher
  // ones. A plain join alternates nearest below and above: from host 4, that is 3, 5, 2, 6, 1. A
  // joiner not in the table (host 0) gets every client in ascending order. The joiner is never in
  // its own list.
  const Case cases[] = {
      {TEE_PEER_JOIN_LEFT_REQ, 4, {200, 3, 2, 1}},
      {TEE_PEER_JOIN_RIGHT_REQ, 4, {200, 5, 6}},
      {TEE_PEER_JOIN_REQ, 4, {200, 3, 5, 2, 6, 1}},
      {TEE_PEER_JOIN_RIGHT_REQ, 0, {200, 1, 2, 3, 4, 5, 6}},
  };
  uint32_t seq = 77;
  for (const Case& c : cases) {
    CPeerJoinGamePacket join(c.type, RecordAt(base + c.joinerHost), ++seq, game.data(), 1);
    // A join sent under the alternate tracker task number is still answered.
    join.nTaskId = tovrek::wire::kTaskTrackerAlt;
    ASSERT_TRUE(t.Send(joiner, join));
    auto answer = joiner.Recv(3s);
    ASSERT_TRUE(answer) << MessageName(c.type);
    CPeerListPacket list;
    ASSERT_TRUE(Parse(*answer, &list));
    EXPECT_EQ(list.nType, TEE_PEER_JOIN_ACK);
    EXPECT_EQ(Hash(std::to_array(list.GameHash)), game);
    EXPECT_EQ(list.nParam1, seq) << "the joiner's sequence value comes back";
    std::vector<uint32_t> want;
    for (uint32_t h : c.wantHosts) want.push_back(base + h);
    EXPECT_EQ(PeerIps(list), want) << MessageName(c.type) << " from host " << c.joinerHost;
  }

  // A game nobody holds is not answered at all.
  CPeerJoinGamePacket unknown(TEE_PEER_JOIN_REQ, RecordAt(base + 4), 1, GameHash(9).data(), 1);
  // No reply is expected, so SendHandled is what shows the join was processed before the 100 ms
  // wait.
  ASSERT_TRUE(t.SendHandled(joiner, unknown));
  EXPECT_FALSE(joiner.Recv(100ms));
}

TEST(TrackerProtocol, LeaveRemovesThePeerEverywhereButOnlyFromItself) {
  TrackerOnNode t;
  ASSERT_TRUE(t.ok);
  UdpEndpoint peer("127.0.0.3"), stranger("127.0.0.4");
  ASSERT_TRUE(peer.ok() && stranger.ok());
  const PeerRecord me = RecordAt(IpOf("127.0.0.3"), peer.port());
  for (uint8_t g : {1, 2}) {
    // Speed reports for games 1 and 2 put the peer into both channels.
    CPeerSpeedPacket report(TEE_PEER_REPORT_SEEPD, me, 1000, GameHash(g).data(), 4, 10, 20, 0, 500, 0, 1);
    ASSERT_TRUE(t.SendHandled(peer, report));
  }
  const CGuid guid = FromGuidRecord(me.guid);
  ASSERT_TRUE(t.tracker->Table().HasPeer(guid));

  CPeerRequestPacket forged(TEE_PEER_LEAVE_REQ, GameHash(1).data(), me);
  // The same leave sent from a different address, and then from loopback, leaves the peer in
  // place.
  ASSERT_TRUE(t.SendHandled(stranger, forged));
  EXPECT_TRUE(t.tracker->Table().HasPeer(guid)) << "someone else made the peer leave";
  // Loopback speaks for the processes of this machine only, not for a peer seen elsewhere.
  UdpEndpoint local("127.0.0.1");
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(t.SendHandled(local, forged));
  EXPECT_TRUE(t.tracker->Table().HasPeer(guid)) << "a leave from loopback removed a peer of another address";
  CPeerKeepAlivePacket forgedAlive(me, 30, 1);
  // A keep-alive from loopback for this peer does not move its source away from 127.0.0.3.
  t.SendHandled(local, forgedAlive);
  EXPECT_EQ(t.tracker->Table().SourceOf(guid), IpOf("127.0.0.3")) << "loopback took the peer over";

  CPeerRequestPacket leave(TEE_PEER_LEAVE_REQ, GameHash(1).data(), me);
  // From the peer's own address the leave empties both games and the table totals, though the
  // packet names only game 1.
  ASSERT_TRUE(t.SendHandled(peer, leave));
  EXPECT_FALSE(t.tracker->Table().HasPeer(guid));
  for (uint8_t g : {1, 2}) {
    ChannelSummary s;
    ASSERT_TRUE(t.tracker->Table().ChannelInfo(GameHash(g), &s));
    EXPECT_EQ(s.peers, 0u);
    EXPECT_EQ(s.downloading, 0u);
  }
  EXPECT_EQ(t.tracker->Table().Counts().peers, 0u);
}

TEST(TrackerProtocol, SpeedReportMovesThePeerBetweenStateCounters) {
  TrackerOnNode t;
  ASSERT_TRUE(t.ok);
  UdpEndpoint peer("127.0.0.3");
  ASSERT_TRUE(peer.ok());
  const PeerRecord me = RecordAt(IpOf("127.0.0.3"), peer.port());
  struct Step {
    uint16_t state;
    uint32_t finished, downloading, paused;
  };
  // One peer changes state 4, 5, 6; the counts follow it from downloading to paused to finished,
  // never counting it twice.
  for (const Step& s : {Step{4, 0, 1, 0}, Step{5, 0, 0, 1}, Step{6, 1, 0, 0}}) {
    CPeerSpeedPacket report(TEE_PEER_REPORT_SEEPD, me, 4096, GameHash(3).data(), s.state, 1, 2, 0, 100, 0, 1);
    ASSERT_TRUE(t.SendHandled(peer, report));
    ChannelSummary c;
    ASSERT_TRUE(t.tracker->Table().ChannelInfo(GameHash(3), &c));
    EXPECT_EQ(c.totalLength, 4096u);
    EXPECT_EQ(c.finished, s.finished) << "state " << s.state;
    EXPECT_EQ(c.downloading, s.downloading) << "state " << s.state;
    EXPECT_EQ(c.paused, s.paused) << "state " << s.state;
  }
}

TEST(TrackerProtocol, NatRequestSendsTheCommandToAKnownTargetOnly) {
  TrackerOnNode t;
  ASSERT_TRUE(t.ok);
  UdpEndpoint requester("127.0.0.4"), target("127.0.0.5"), outsider("127.0.0.6");
  ASSERT_TRUE(requester.ok() && target.ok() && outsider.ok());
  // Only the target is made known to the table; the outsider stays unknown.
  t.tracker->Table().KeepAlive(PeerAt(IpOf("127.0.0.5")), 30, 1);

  // The requester claims a private address. The command reaches the target carrying the address
  // and port the tracker saw instead.
  CNatTransReqPkt req(IpOf("192.168.0.9"), 1, IpOf("127.0.0.5"), target.port());
  ASSERT_TRUE(t.Send(requester, req));
  auto cmdBytes = target.Recv(3s);
  ASSERT_TRUE(cmdBytes);
  CNatTransCmdPkt cmd;
  ASSERT_TRUE(Parse(*cmdBytes, &cmd));
  EXPECT_EQ(cmd.nType, TEE_NAT_TRANS_CMD);
  // The requester as the tracker saw it, not as it described itself.
  EXPECT_EQ(cmd.nPeerIp, IpOf("127.0.0.4"));
  EXPECT_EQ(cmd.nPeerPort, requester.port());

  // Aimed at an address with no peer in the table, the request is handled but no command is sent.
  CNatTransReqPkt reflect(IpOf("127.0.0.4"), requester.port(), IpOf("127.0.0.6"), outsider.port());
  ASSERT_TRUE(t.SendHandled(requester, reflect));
  EXPECT_FALSE(outsider.Recv(100ms)) << "the tracker sent to an address no peer of it has";
}

TEST(TrackerProtocol, FinishedGameListEntersTheSenderAndItsTwinAsFinished) {
  TrackerSetup setup;
  setup.doubleIps.push_back({IpOf("127.0.0.7"), IpOf("127.0.0.8")});
  TrackerOnNode t(std::move(setup));
  ASSERT_TRUE(t.ok);
  UdpEndpoint server("127.0.0.7");
  ASSERT_TRUE(server.ok());
  CSeedListPacket list(STORAGE_NETBAR_FINISHEDGAME_LIST, 0);
  list.AddGame(11, GameHash(11).data());
  list.AddGame(12, GameHash(12).data());
  // One list from .7 enters both .7 and its twin as finished servers of each game, so each game
  // has 2 peers.
  ASSERT_TRUE(t.SendHandled(server, list));

  for (uint8_t g : {11, 12}) {
    ChannelSummary s;
    ASSERT_TRUE(t.tracker->Table().ChannelInfo(GameHash(g), &s)) << int(g);
    EXPECT_EQ(s.peers, 2u);
    EXPECT_EQ(s.finished, 2u);
    EXPECT_EQ(s.servers, 2u);
  }
  const std::vector<PeerView> peers = t.tracker->Table().ChannelPeers(GameHash(11), 0, 10);
  ASSERT_EQ(peers.size(), 2u);
  // Carrier 0 for the first address of the pair, 1 for its twin.
  EXPECT_EQ(peers[0].peer.GetGuid().pubip, IpOf("127.0.0.7"));
  EXPECT_EQ(peers[0].peer.GetGuid().isp, 0);
  EXPECT_EQ(peers[1].peer.GetGuid().pubip, IpOf("127.0.0.8"));
  EXPECT_EQ(peers[1].peer.GetGuid().isp, 1);
  EXPECT_EQ(peers[1].figures.state, 6);
}

TEST(TrackerProtocol, PacketsForOtherTasksAreNotTaken) {
  TrackerOnNode t;
  ASSERT_TRUE(t.ok);
  const Bytes bytes = Serialise(CRegPacket(1, 2, 3, 1));
  Bytes game = bytes;
  game[28] = 0x00;  // task number 0x100 (big-endian at offset 28)
  game[29] = 0x00;
  game[30] = 0x01;
  game[31] = 0x00;
  // A packet whose header names another task is refused with -1.
  EXPECT_EQ(t.tracker->DispatchPacket(nullptr, game.data(), static_cast<uint32_t>(game.size()), CInetAddr(1u, 1),
                                      CInetAddr(), 1),
            -1);
  // A truncated body never reaches the task.
  EXPECT_EQ(t.tracker->DispatchPacket(nullptr, bytes.data(), 50, CInetAddr(1u, 1), CInetAddr(), 1), -1);
}

TEST(TrackerProtocol, HeartbeatTimerRegistersUpstream) {
  UdpEndpoint upstream("127.0.0.9");
  ASSERT_TRUE(upstream.ok());
  TrackerSetup setup;
  setup.upstream.push_back(CInetAddr(IpOf("127.0.0.9"), upstream.port()));
  TrackerOnNode t(std::move(setup));
  ASSERT_TRUE(t.ok);
  // One heartbeat interval of ticks. The first beat already sends a registration to the upstream
  // over UDP.
  ASSERT_EQ(t.timers.Tick(CTrackerPeer::kHeartbeatMs / 200), 0);
  auto bytes = upstream.Recv(3s);
  ASSERT_TRUE(bytes);
  CRegPacket reg;
  ASSERT_TRUE(Parse(*bytes, &reg));
  EXPECT_EQ(reg.nType, TEE_TRACKER_REG_REQ);
}

namespace {

struct Sent {
  // reply marks packets sent through Reply; those have no protocol, so -1 is recorded.
  bool reply;
  uint16_t type;
  CInetAddr to;
  int protocol;
};

class RecordingOutput : public ITrackerOutput {
 public:
  int Reply(tovrek::Ref<CPacketBase> packet, const CInetAddr& to) override {
    sent.push_back({true, packet->nType, to, -1});
    return 0;
  }
  int Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    sent.push_back({false, packet->nType, to, protocol});
    return 0;
  }
  // Counts recorded packets of one message type, whether sent or replied.
  size_t Count(uint16_t type) const {
    size_t n = 0;
    for (const Sent& s : sent) n += s.type == type;
    return n;
  }
  std::vector<Sent> sent;
};

}  // namespace

TEST(TrackerProtocol, HeartbeatRegistersUntilAckedThenReportsAliveAndMaintains) {
  CPeerManager table;
  TrackerSetup setup;
  const CInetAddr up(IpOf("10.1.1.1"), 5000);
  setup.upstream.push_back(up);
  CTrackerProtocol proto(table, setup);
  RecordingOutput out;
  const PeerRecord self = RecordAt(IpOf("10.2.2.2"));
  uint32_t now = 1000;

  // Two beats 10 s apart: while unanswered, every beat sends a registration.
  proto.Heartbeat(now, self, 0, out);
  proto.Heartbeat(now += 10000, self, 0, out);
  EXPECT_EQ(out.Count(TEE_TRACKER_REG_REQ), 2u);
  EXPECT_EQ(proto.RegState(), CTrackerProtocol::kRegWaiting);

  // Only the tracker we register with may answer.
  CRegAckPacket ack(TEE_TRACKER_REG_ACK, RecordAt(IpOf("10.2.2.3")).guid, 0, 9000, 30);
  // An ack from any address but the upstream is refused with -1, and registration keeps waiting.
  EXPECT_EQ(proto.Handle(TEE_TRACKER_REG_ACK, ack, CInetAddr(IpOf("10.9.9.9"), 5000), 1, out), -1);
  EXPECT_EQ(proto.RegState(), CTrackerProtocol::kRegWaiting);
  EXPECT_EQ(proto.Handle(TEE_TRACKER_REG_ACK, ack, up, 1, out), 0);
  EXPECT_EQ(proto.RegState(), CTrackerProtocol::kRegDone);
  // The upstream guid is taken from the accepted ack.
  EXPECT_EQ(proto.UpstreamGuid().pubip, IpOf("10.2.2.3"));

  out.sent.clear();
  // Ten beats after registration: no more requests, and an alive report on every fifth beat, so 2.
  for (int i = 0; i < 10; ++i) proto.Heartbeat(now += 10000, self, 0, out);
  EXPECT_EQ(out.Count(TEE_TRACKER_REG_REQ), 0u);
  EXPECT_EQ(out.Count(TEE_TRACKER_KEEPALIVE), 2u) << "one alive report every fifth beat";

  // Maintenance 600000 ms after the first beat, not before.
  table.UpdateChannel(GameHash(1), 0, PeerAt(IpOf("10.3.3.3")), 1, PeerTransfer{4, 70, 0, 0, 0, 0});
  // Maintenance is due kMaintenanceMs after the first beat at 1000. One millisecond earlier, the
  // 70 reported above is not yet in the table's uploaded count; at that exact time it is.
  proto.Heartbeat(1000 + CTrackerProtocol::kMaintenanceMs - 1, self, 0, out);
  EXPECT_EQ(table.Counts().uploaded, 0u);
  proto.Heartbeat(1000 + CTrackerProtocol::kMaintenanceMs, self, 0, out);
  EXPECT_EQ(table.Counts().uploaded, 70u);
}

// A stand-in upstream tracker listening for TCP on a loopback address: accepts the
// tracker's connection and reads whole packets from it.
namespace {

class TcpUpstream {
 public:
  // Binds to port 0 and reads the chosen port back with getsockname. If any step fails, port_
  // stays 0, which the test asserts against.
  explicit TcpUpstream(const char* ip) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(IpOf(ip));
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~TcpUpstream() {
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
  }
  uint16_t port() const { return port_; }

  // The next packet on the accepted connection (accepting it first), within `timeout`.
  std::optional<Bytes> RecvPacket(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (buffered_.size() >= tovrek::wire::kHeaderLen) {
        const uint32_t len = (uint32_t{buffered_[20]} << 24) | (uint32_t{buffered_[21]} << 16) |
                             (uint32_t{buffered_[22]} << 8) | buffered_[23];
        if (len < tovrek::wire::kHeaderLen) return std::nullopt;
        if (buffered_.size() >= len) {
          Bytes packet(buffered_.begin(), buffered_.begin() + len);
          buffered_.erase(buffered_.begin(), buffered_.begin() + len);
          return packet;
        }
      }
      pollfd p{conn_ >= 0 ? conn_ : listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (conn_ < 0) {
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      uint8_t chunk[2048];
      const ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffered_.insert(buffered_.end(), chunk, chunk + n);
    }
    return std::nullopt;
  }
  // False until a connection has been accepted or when not every byte went out. MSG_NOSIGNAL keeps
  // a closed peer from raising SIGPIPE.
  bool Send(const Bytes& bytes) {
    return conn_ >= 0 && send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  // Bytes received but not yet returned; a read can hold part of a packet or more than one packet.
  Bytes buffered_;
};

}  // namespace

TEST(TrackerProtocol, RegistrationOverTcpIsAnsweredOnTheConnectionAndAliveFollows) {
  tovrek::test::ManualClock clock(1000);
  TcpUpstream upstream("127.0.0.9");
  ASSERT_NE(upstream.port(), 0);
  // The UDP requests arrive on the same port number but are never answered: only the TCP
  // road works.
  UdpEndpoint udpUpstream("127.0.0.9", upstream.port());
  ASSERT_TRUE(udpUpstream.ok());
  TrackerSetup setup;
  setup.upstream.push_back(CInetAddr(IpOf("127.0.0.9"), upstream.port()));
  TrackerOnNode t(std::move(setup));
  ASSERT_TRUE(t.ok);
  const uint32_t beat = CTrackerPeer::kHeartbeatMs / 200;
  ASSERT_EQ(t.timers.Tick(beat), 0);
  // The first beat starts the wait before the TCP retry.
  ASSERT_TRUE(udpUpstream.Recv(3s)) << "the first beat, which starts the three minutes";
  // After kTcpRegisterRetryMs, the next beat also registers over the TCP connection.
  clock.Advance(CTrackerProtocol::kTcpRegisterRetryMs);
  ASSERT_EQ(t.timers.Tick(beat), 0);

  auto bytes = upstream.RecvPacket(3s);
  ASSERT_TRUE(bytes);
  CRegPacket reg;
  ASSERT_TRUE(Parse(*bytes, &reg));
  EXPECT_EQ(reg.nType, TEE_TRACKER_REG_REQ);

  CRegAckPacket ack(TEE_TRACKER_REG_ACK, RecordAt(IpOf("10.7.7.7")).guid, 0, 9000, 30);
  // The ack comes back on the same connection, so the upstream is recorded as TCP.
  ASSERT_TRUE(upstream.Send(Serialise(ack)));
  ASSERT_TRUE(WaitUntil([&] { return t.tracker->Protocol().RegState() == CTrackerProtocol::kRegDone; }));
  EXPECT_EQ(t.tracker->Protocol().UpstreamProtocol(), ITrackerOutput::kTcp);
  EXPECT_EQ(t.tracker->Protocol().UpstreamGuid().pubip, IpOf("10.7.7.7"));

  // kAliveEveryBeats beats later an alive report arrives, also on the connection.
  ASSERT_EQ(t.timers.Tick(CTrackerProtocol::kAliveEveryBeats * beat), 0);
  bytes = upstream.RecvPacket(3s);
  ASSERT_TRUE(bytes);
  CTrackerAlivePacket alive;
  ASSERT_TRUE(Parse(*bytes, &alive));
  EXPECT_EQ(alive.nType, TEE_TRACKER_KEEPALIVE);
}

TEST(TrackerProtocol, UnansweredRegistrationAlsoGoesOverTcpEveryThreeMinutes) {
  CPeerManager table;
  TrackerSetup setup;
  const CInetAddr up(IpOf("10.1.1.1"), 5000);
  setup.upstream.push_back(up);
  CTrackerProtocol proto(table, setup);
  RecordingOutput out;
  const PeerRecord self = RecordAt(IpOf("10.2.2.2"));
  // start + kTcpRegisterRetryMs passes 2^32, so the retry timing must work on the difference of
  // wrapped times.
  const uint32_t start = 0xFFFF0000u;  // the tick count wraps in between
  // Counts TCP registrations and checks that each goes to the upstream's address and port, marked
  // as TCP.
  auto tcpRegs = [&] {
    size_t n = 0;
    for (const Sent& s : out.sent) {
      if (s.type == TEE_TRACKER_REG_REQ && s.protocol == ITrackerOutput::kTcp) {
        EXPECT_TRUE(s.to.IsTcp());
        EXPECT_EQ(s.to.GetIp(), up.GetIp());
        EXPECT_EQ(s.to.GetPort(), up.GetPort());
        ++n;
      }
    }
    return n;
  };
  // Beats at 0, 10000, …, 170000 ms after start: 18 UDP requests and no TCP one before
  // kTcpRegisterRetryMs.
  for (uint32_t t = 0; t < CTrackerProtocol::kTcpRegisterRetryMs; t += 10000) proto.Heartbeat(start + t, self, 0, out);
  EXPECT_EQ(tcpRegs(), 0u);
  EXPECT_EQ(out.Count(TEE_TRACKER_REG_REQ), 18u) << "UDP on every beat";
  // A TCP attempt at exactly one retry period, none 10 s later, and a second at two periods.
  proto.Heartbeat(start + CTrackerProtocol::kTcpRegisterRetryMs, self, 0, out);
  EXPECT_EQ(tcpRegs(), 1u);
  proto.Heartbeat(start + CTrackerProtocol::kTcpRegisterRetryMs + 10000, self, 0, out);
  EXPECT_EQ(tcpRegs(), 1u);
  proto.Heartbeat(start + 2 * CTrackerProtocol::kTcpRegisterRetryMs, self, 0, out);
  EXPECT_EQ(tcpRegs(), 2u);

  // Answered over TCP: the alive reports follow over TCP; once registered no more attempts.
  CRegAckPacket ack(TEE_TRACKER_REG_ACK, RecordAt(IpOf("10.2.2.3")).guid, 0, 9000, 30);
  CInetAddr tcpUp = up;
  tcpUp.SetTcp();
  // The ack arrives from the TCP address with protocol kTcp, so the upstream protocol becomes TCP.
  ASSERT_EQ(proto.Handle(TEE_TRACKER_REG_ACK, ack, tcpUp, ITrackerOutput::kTcp, out), 0);
  EXPECT_EQ(proto.UpstreamProtocol(), ITrackerOutput::kTcp);
  out.sent.clear();
  // Five beats after registration send exactly one packet: an alive report over TCP, and no
  // registration.
  for (int i = 0; i < 5; ++i) proto.Heartbeat(start + 3 * CTrackerProtocol::kTcpRegisterRetryMs, self, 0, out);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].type, TEE_TRACKER_KEEPALIVE);
  EXPECT_EQ(out.sent[0].protocol, ITrackerOutput::kTcp);
  EXPECT_TRUE(out.sent[0].to.IsTcp());
}

TEST(TrackerProtocol, HeartbeatForgetsPeersSilentForFourKeepAlivePeriods) {
  tovrek::test::ManualClock clock(1000);
  CPeerManager table;
  TrackerSetup setup;
  setup.keepAliveSec = 10;
  CTrackerProtocol proto(table, setup);
  // Four keep-alive periods of 10 s, in milliseconds.
  ASSERT_EQ(proto.SilentLimitMs(), 40000u);
  RecordingOutput out;
  const Hash game = GameHash(3);
  const CInetAddr quiet(IpOf("10.0.0.1"), 7000), chatty(IpOf("10.0.0.2"), 7000);
  for (const CInetAddr& from : {quiet, chatty}) {
    CPeerSpeedPacket report(TEE_PEER_REPORT_SEEPD, RecordAt(from.GetIp()), 10, game.data(), 4, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(proto.Handle(TEE_PEER_REPORT_SEEPD, report, from, 1, out), 0);
  }
  CPeerKeepAlivePacket alive(RecordAt(chatty.GetIp()), 10, 1);
  // Each beat is 10 s later, and only chatty keeps reporting. Quiet is 10, 20, 30 and then exactly
  // 40 s old at beats 0 to 3 and is kept. At 50 s, beat 4, it is forgotten, so only silence beyond
  // the limit drops a peer.
  for (int beat = 0; beat < 5; ++beat) {
    clock.Advance(10000);
    ASSERT_EQ(proto.Handle(TEE_PEER_ALIVE_MSG, alive, chatty, 1, out), 0);
    proto.Heartbeat(clock.now(), RecordAt(IpOf("10.9.9.9")), 0, out);
    EXPECT_EQ(table.HasPeer(PeerAt(quiet.GetIp()).GetGuid()), beat < 4) << "beat " << beat;
  }
  EXPECT_TRUE(table.HasPeer(PeerAt(chatty.GetIp()).GetGuid()));
  std::vector<CPeerBase> got;
  // Only chatty is left for a joiner of the game.
  EXPECT_EQ(table.FindPeers(game, PeerAt(IpOf("10.0.0.7")).GetGuid(), 0, 50, &got), 1);
}

TEST(TrackerProtocol, OwnSharedGameIsNeverForgottenAsSilent) {
  // The node enters itself once per shared game and never sends itself a keep-alive.
  tovrek::test::ManualClock clock(1000);
  TrackerOnNode t;
  ASSERT_TRUE(t.ok);
  const Hash game = GameHash(8);
  // The node's own share survives ExpireSilent even at 100 times the limit, since it never reports
  // alive.
  ASSERT_EQ(t.tracker->AddOwnShare(game.data(), 4096), 0);
  clock.Advance(100 * t.tracker->Protocol().SilentLimitMs());
  t.tracker->Table().ExpireSilent(clock.now(), t.tracker->Protocol().SilentLimitMs());
  std::vector<CPeerBase> got;
  EXPECT_EQ(t.tracker->Table().FindPeers(game, PeerAt(IpOf("10.0.0.9")).GetGuid(), 0, 50, &got), 1);
}

TEST(TrackerProtocol, DropSwitchesSilenceWhatTheyName) {
  CPeerManager table;
  TrackerSetup setup;
  CTrackerProtocol proto(table, setup);
  const Hash game = GameHash(5);
  // An existing peer in the game, so a join that is not dropped has someone to answer with.
  table.UpdateChannel(game, 0, PeerAt(IpOf("10.0.0.1")), 1, {});
  const CInetAddr from(IpOf("10.0.0.2"), 7000);
  CPeerJoinGamePacket join(TEE_PEER_JOIN_REQ, RecordAt(IpOf("10.0.0.2")), 1, game.data(), 1);
  CPeerSpeedPacket report(TEE_PEER_REPORT_SEEPD, RecordAt(IpOf("10.0.0.2")), 10, game.data(), 4, 0, 0, 0, 0, 0, 1);
  CRegPacket reg(IpOf("10.0.0.2"), 1, 2, 1);

  struct Case {
    std::atomic<bool>* sw;
    bool joinAnswered, reportTaken, regAnswered;
  };
  const Case cases[] = {
      {nullptr, true, true, true},
      {&TrackerDropSwitches::all, false, false, false},
      {&TrackerDropSwitches::joins, false, true, true},
      {&TrackerDropSwitches::reports, true, false, true},
  };
  for (const Case& c : cases) {
    // Removing the reporter before each case makes HasPeer depend only on that case's report.
    table.RemovePeer(PeerAt(IpOf("10.0.0.2")).GetGuid());
    // The switches are shared static flags, so each is cleared right after its case; a flag left
    // on would carry into later cases and tests.
    if (c.sw) c.sw->store(true);
    RecordingOutput out;
    proto.Handle(TEE_PEER_JOIN_REQ, join, from, 1, out);
    proto.Handle(TEE_PEER_REPORT_SEEPD, report, from, 1, out);
    proto.Handle(TEE_PEER_REG_REQ, reg, from, 1, out);
    if (c.sw) c.sw->store(false);
    EXPECT_EQ(out.Count(TEE_PEER_JOIN_ACK), c.joinAnswered ? 1u : 0u);
    EXPECT_EQ(table.HasPeer(PeerAt(IpOf("10.0.0.2")).GetGuid()), c.reportTaken);
    EXPECT_EQ(out.Count(TEE_PEER_REG_ACK), c.regAnswered ? 1u : 0u);
  }
}

namespace {

// Keeps what was sent, so one tracker's packets can be handed to another.
class KeepingOutput : public ITrackerOutput {
 public:
  // Replies are kept as UDP sends.
  int Reply(tovrek::Ref<CPacketBase> packet, const CInetAddr& to) override { return Send(std::move(packet), to, kUdp); }
  int Send(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int) override {
    sent.push_back({std::move(packet), to});
    return 0;
  }
  struct Sent {
    // Holds a reference, so the packet stays valid until the test hands it to the other tracker.
    tovrek::Ref<CPacketBase> packet;
    CInetAddr to;
  };
  std::vector<Sent> sent;
};

}  // namespace

// A café's tracker below a chain's: it registers where it is accepted (and only there),
// passes the lists of finished games its nodes send it on upwards once registered, and the
// chain's tracker then hands those nodes to joiners of the game. Its alive reports carry
// its table's counts.
TEST(TrackerProtocol, LowerTrackerRegistersWhereAcceptedAndItsNodesAreFoundAbove) {
  tovrek::test::ManualClock clock(1000);
  const uint32_t upperIp = IpOf("10.1.1.1"), lowerIp = IpOf("10.2.2.2"), strangerIp = IpOf("10.6.6.6");
  const uint32_t nodeIp = IpOf("10.2.2.7");
  CPeerManager upperTable, lowerTable;
  TrackerSetup upperSetup, lowerSetup;
  // Upper accepts registration only from lowerIp; lower registers with upper.
  upperSetup.acceptTrackers = {lowerIp};
  lowerSetup.upstream = {CInetAddr(upperIp, 5000)};
  CTrackerProtocol upper(upperTable, upperSetup), lower(lowerTable, lowerSetup);
  KeepingOutput toUpper, toLower;

  CSeedListPacket list(STORAGE_NETBAR_FINISHEDGAME_LIST, 0);
  list.AddGame(5, GameHash(3).data());
  // Bytes 6 and 7 of the list's hash field carry the node's TCP port 6010, high byte first.
  uint8_t who[20] = {};
  who[6] = 6010 >> 8;  // the node's TCP port, network order
  who[7] = 6010 & 0xFF;
  list.SetGameHash(who);
  // The list is taken but not forwarded while lower is unregistered.
  EXPECT_EQ(lower.Handle(STORAGE_NETBAR_FINISHEDGAME_LIST, list, CInetAddr(nodeIp, 6000), 1, toUpper), 0);
  EXPECT_TRUE(toUpper.sent.empty()) << "nothing goes up before the registration";

  lower.Heartbeat(1000, RecordAt(lowerIp), 0, toUpper);
  ASSERT_EQ(toUpper.sent.size(), 1u);
  const tovrek::Ref<CPacketBase> reg = toUpper.sent[0].packet;
  ASSERT_EQ(reg->nType, TEE_TRACKER_REG_REQ);
  // From any address but lowerIp the registration gets -1 and no answer. From lowerIp it is
  // accepted even from another port, 5001.
  EXPECT_EQ(upper.Handle(TEE_TRACKER_REG_REQ, *reg, CInetAddr(strangerIp, 5000), 1, toLower), -1);
  EXPECT_TRUE(toLower.sent.empty()) << "a tracker nobody named is not answered";
  ASSERT_EQ(upper.Handle(TEE_TRACKER_REG_REQ, *reg, CInetAddr(lowerIp, 5001), 1, toLower), 0);
  ASSERT_EQ(toLower.sent.size(), 1u);
  ASSERT_EQ(toLower.sent[0].packet->nType, TEE_TRACKER_REG_ACK);
  ASSERT_EQ(lower.Handle(TEE_TRACKER_REG_ACK, *toLower.sent[0].packet, CInetAddr(upperIp, 5000), 1, toUpper), 0);
  EXPECT_EQ(lower.RegState(), CTrackerProtocol::kRegDone);

  // The node's next list goes up, naming the node as the lower tracker saw it.
  toUpper.sent.clear();
  // After registration the same list is forwarded to upperIp.
  EXPECT_EQ(lower.Handle(STORAGE_NETBAR_FINISHEDGAME_LIST, list, CInetAddr(nodeIp, 6000), 1, toUpper), 0);
  ASSERT_EQ(toUpper.sent.size(), 1u);
  EXPECT_EQ(toUpper.sent[0].to.GetIp(), upperIp);
  // Coming from a stranger the same bytes name the stranger itself, not the node.
  EXPECT_EQ(upper.Handle(STORAGE_NETBAR_FINISHEDGAME_LIST, *toUpper.sent[0].packet, CInetAddr(strangerIp, 5000), 1,
                         toLower),
            0);
  ASSERT_EQ(upper.Handle(STORAGE_NETBAR_FINISHEDGAME_LIST, *toUpper.sent[0].packet, CInetAddr(lowerIp, 5001), 1,
                         toLower),
            0);
  std::vector<CPeerBase> peers;
  // Two holders: the node, at the UDP port it sent from and the TCP port from the list, and the
  // stranger. The lower tracker is not one of them.
  ASSERT_EQ(upperTable.FindPeers(GameHash(3), PeerAt(IpOf("10.9.9.9")).GetGuid(), 0, 50, &peers), 2);
  std::vector<uint32_t> ips;
  for (const CPeerBase& p : peers) {
    ips.push_back(p.GetGuid().pubip);
    if (p.GetGuid().pubip == nodeIp) {
      EXPECT_EQ(p.GetPubUdpPort(), 6000);
      EXPECT_EQ(p.GetPubTcpPort(), 6010);
    }
  }
  EXPECT_NE(std::find(ips.begin(), ips.end(), nodeIp), ips.end());
  EXPECT_NE(std::find(ips.begin(), ips.end(), strangerIp), ips.end());
  EXPECT_EQ(std::find(ips.begin(), ips.end(), lowerIp), ips.end()) << "the lower tracker holds nothing itself";

  // Alive reports (every fifth beat) carry the lower table's counts.
  toUpper.sent.clear();
  // kAliveEveryBeats beats give exactly one alive report.
  for (uint32_t beat = 1; beat <= CTrackerProtocol::kAliveEveryBeats; ++beat) {
    lower.Heartbeat(1000 + beat * 10000, RecordAt(lowerIp), 0, toUpper);
  }
  ASSERT_EQ(toUpper.sent.size(), 1u);
  ASSERT_EQ(upper.Handle(TEE_TRACKER_KEEPALIVE, *toUpper.sent[0].packet, CInetAddr(lowerIp, 5001), 1, toLower), 0);
  ASSERT_EQ(upper.LowerTrackers().count(lowerIp), 1u);
  // Upper stores the lower's peer and channel counts from the alive report.
  EXPECT_EQ(upper.LowerTrackers().at(lowerIp).peers, lowerTable.Counts().peers);
  EXPECT_EQ(upper.LowerTrackers().at(lowerIp).games, lowerTable.Counts().channels);
  // A lower tracker gone silent is forgotten.
  upper.Heartbeat(1000 + CTrackerProtocol::kLowerTrackerSilentMs + 60000, RecordAt(upperIp), 0, toLower);
  EXPECT_EQ(upper.LowerTrackers().count(lowerIp), 0u);
}
