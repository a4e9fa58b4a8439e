// The client node in this process on loopback sockets: registration back-off and tracker
// rotation on the manual clock, the acknowledgement, routing through the routers of the
// layers above (the loop thread only posts), the references a posted packet holds, ping
// notices, deploy status callbacks and who may send them, trace throttling and the speed
// limiter timer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/buffer_base.h"
#include "node/client_peer.h"
#include "node/net_packet_msg.h"
#include "node/peer_wire.h"
#include "node_wire.h"
#include "protocol/data_packets.h"
#include "protocol/message_type.h"
#include "net/tcp_socket.h"
#include "protocol/packet_header.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_path.h"
#include "runtime/tee_time.h"
#include "runtime/tee_socket.h"
#include "runtime/tee_task.h"
#include "support/manual_clock.h"

using namespace std::chrono_literals;
using tovrek::test::Bytes;
using tovrek::test::IpOf;
using tovrek::test::ManualClock;
using tovrek::test::UdpEndpoint;

namespace {

Bytes Serialise(const CPacketBase& packet) {
  Bytes out(packet.nLength);
  CBufferBase buf(out.data(), static_cast<uint32_t>(out.size()), false);
  return packet.ToBuffer(buf) == 0 ? out : Bytes{};
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 3s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A node on 127.0.0.1 with system-chosen ports, running its task and transmitter.
struct RunningNode {
  explicit RunningNode(std::function<void(CClientPeer&)> attach = {}, const char* lockIp = "127.0.0.1")
      : node(lockIp) {
    node.AddPort(0, CSysPeer::kPortUdp);
    node.AddPort(0, CSysPeer::kPortTcp);
    node.AddPort(0, CSysPeer::kPortHttp);
    if (attach) attach(node);
    ok = node.Initialize() == 0 && node.StartTransmitter() == 0;
  }
  ~RunningNode() { node.Stop(); }
  uint16_t udp() { return node.GetPriUdpPort(); }
  CClientPeer node;
  bool ok = false;
};

// A task of the test standing in for a download task: records what it is sent and can
// be made to hold on to the first message.
struct RecordingTask {
  struct Seen {
    uint32_t event, code, param1, param2;
    std::string payload;
    uint16_t type = 0;             // packet records: the packet type
    bool ownsConnection = false;   // packet records: the record holds the connection
    std::vector<uint16_t> batch;   // data batches: the packet indexes, in order
  };
  explicit RecordingTask(uint32_t id, uint32_t queue = 100, bool hold = false) : id(id), hold(hold) {
    created = tee_task_create(id, "fake download", &Body, this, 0, queue) == 0;
  }
  ~RecordingTask() {
    Release();
    tee_task_delete(id);
  }
  static int Body(TeeMsg* msg, void* self) {
    auto* t = static_cast<RecordingTask*>(self);
    if (msg->event == TEE_EVENT_TASK_INIT) {
      tee_msg_free(msg);
      t->started = true;
      return 0;
    }
    {
      std::unique_lock<std::mutex> lock(t->mutex);
      Seen seen{msg->event, msg->code, msg->param1, msg->param2, {}, 0, false, {}};
      if (NetPacketRecord* r = NetPacketOf(msg)) {
        seen.type = r->type;
        seen.ownsConnection = static_cast<bool>(r->connection);
      } else if (const DataPacketBatch* b = DataBatchOf(msg)) {
        seen.type = TEE_PEER_DATA_MSG;
        for (uint32_t i = 0; i < b->count; ++i) {
          const auto& e = b->entries[i];
          // Every payload in a batch is checked against what was sent: byte = index.
          if (e.len == 1 && b->Payload(e)[0] == static_cast<uint8_t>(e.index)) seen.batch.push_back(e.index);
        }
      } else {
        seen.payload.assign(reinterpret_cast<char*>(tee_msg_data(msg)), msg->len);
      }
      t->seen.push_back(std::move(seen));
      t->cv.wait(lock, [t] { return !t->hold; });
    }
    FreeNetPacketMsg(msg);
    return 0;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    cv.notify_all();
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  uint32_t id;
  bool hold;
  bool created = false;
  std::atomic<bool> started{false};  // its start-up message is out of the queue
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

struct FakeDownloads : IDownloadRouter {
  uint32_t task = 0;
  bool finished = false;
  std::vector<uint32_t> all;
  uint32_t FindTaskForGame(const uint8_t hash[20], bool* fin) override {
    if (hash[0] != 0xAB) return 0;
    *fin = finished;
    return task;
  }
  uint32_t FindTaskForSeedName(const char*) override { return 0; }
  void ForEachTask(void (*fn)(uint32_t, void*), void* ctx) override {
    for (uint32_t t : all) fn(t, ctx);
  }
  uint32_t RunningDownloads() override { return 0; }
  int AddNameServer(const CInetAddr&) override { return 0; }
  void Stop() override {}
};

struct FakeShares : IShareRouter {
  uint32_t task = 0x3100;
  uint32_t TaskId() override { return task; }
  bool SharesGame(const uint8_t hash[20]) override { return hash[0] == 0xCD; }
  void Stop() override {}
};

struct FakeTracker : ITrackerRouter {
  std::vector<uint16_t> types;
  int DispatchPacket(CBaseSocket*, const uint8_t* data, uint32_t len, const CInetAddr&, const CInetAddr&,
                     int) override {
    PacketHeader h;
    if (PacketHeader::Peek(data, len, &h)) types.push_back(h.nType);
    return 0;
  }
  int DispatchHttpPacket(CHttpSocket*, std::string_view, const CInetAddr&, const CInetAddr&) override { return -1; }
  void Maintain() override {}
  void Stop() override {}
};

// Console lines while it lives: the console is opened and its lines collected.
struct ConsoleCapture {
  ConsoleCapture() {
    tovrek::ConsoleSetWriter([this](tovrek::ConsoleStream, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      text.append(line);
    });
    tovrek::ConsoleSetOpen(true);
  }
  ~ConsoleCapture() {
    tovrek::ConsoleSetOpen(false);
    tovrek::ConsoleSetWriter(nullptr);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::string text;
};

// The bytes of a packet for a game (task number 0x100) whose hash starts with `hashByte`.
Bytes GameBytes(CPacketBase&& packet, uint8_t hashByte) {
  packet.GameHash[0] = hashByte;
  return Serialise(packet);
}

TEST(ClientPeerTest, RegistrationBacksOffAndRotatesOverTheTrackers) {
  ManualClock clock(100000);
  RunningNode n;
  ASSERT_TRUE(n.ok);
  UdpEndpoint trackers[3] = {UdpEndpoint("127.0.0.1"), UdpEndpoint("127.0.0.1"), UdpEndpoint("127.0.0.1")};
  for (auto& t : trackers) n.node.AddTracker(CInetAddr(t.ip(), t.port()));
  EXPECT_EQ(n.node.GetRegState(), CSysPeer::e_peer_reg_success);  // a fresh node does not register
  n.node.SetRegState(CSysPeer::e_peer_reg_none);

  // The heartbeat (check timer, transmitter tick) may call Register as well; the clock
  // alone decides when an attempt goes out, so at most one leaves per step either way.
  const uint32_t gaps[] = {1000, 2000, 3000, 5000, 10000, 20000, 30000, 30000};
  for (int i = 0; i < 8; ++i) {
    clock.Advance(gaps[i] - 1);
    n.node.Register();
    for (auto& t : trackers) EXPECT_FALSE(t.Recv(60ms)) << "attempt " << i << " came early";
    clock.Advance(1);
    n.node.Register();
    auto got = trackers[i % 3].Recv(2s);
    ASSERT_TRUE(got) << "attempt " << i << " after " << gaps[i] << " ms, to tracker " << i % 3;
    CRegPacket reg;
    CBufferBase buf(got->data(), static_cast<uint32_t>(got->size()));
    ASSERT_EQ(reg.FromBuffer(buf), 0);
    EXPECT_EQ(reg.nType, TEE_PEER_REG_REQ);
    EXPECT_EQ(reg.nAddress, IpOf("127.0.0.1"));  // the lock IP
    EXPECT_EQ(reg.nUdpPort, n.udp());
    EXPECT_EQ(n.node.GetRegState(), CSysPeer::e_peer_reg_waitguid);
  }
}

// A TCP listener on ip:port, or -1 when the port is taken (the connection of an earlier
// run left in TIME_WAIT does not count).
int ListenTcp(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ClientPeerTest, RegistrationFallsBackToTcpAfter180SecondsWithoutTheLockIp) {
  ManualClock clock(100000);
  RunningNode n({}, "127.0.0.62");
  ASSERT_TRUE(n.ok);
  // The first default tracker host, at the fixed default port, on an address of its own.
  UdpEndpoint udp("127.0.0.61", 7000);
  int tcp = ListenTcp("127.0.0.61", 7000);
  if (!udp.ok() || tcp < 0) {
    if (tcp >= 0) ::close(tcp);
    GTEST_SKIP() << "127.0.0.61:7000 is taken";
  }
  n.node.SetDefaultTrackerHosts("127.0.0.61", "");
  n.node.SetRegState(CSysPeer::e_peer_reg_none);
  // The address a registration request carries as the node's own.
  auto addressIn = [](const Bytes& b) {
    CRegPacket reg;
    CBufferBase buf(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(reg.FromBuffer(buf), 0);
    EXPECT_EQ(reg.nType, TEE_PEER_REG_REQ);
    return reg.nAddress;
  };

  clock.Advance(CClientPeer::kTcpRegisterRetryMs - 1);
  n.node.Register();
  auto overUdp = udp.Recv(2s);
  ASSERT_TRUE(overUdp) << "an empty tracker list falls back to the default host";
  EXPECT_EQ(addressIn(*overUdp), IpOf("127.0.0.62")) << "over UDP the lock IP is the node's address";
  pollfd p{tcp, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "no TCP attempt before 180 s";

  clock.Advance(1);
  n.node.Register();
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int conn = ::accept(tcp, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), IpOf("127.0.0.62")) << "outgoing connections leave from the lock IP";
  Bytes got(256);
  pollfd c{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&c, 1, 3000), 1);
  ssize_t n_read = ::recv(conn, got.data(), got.size(), 0);
  ASSERT_GT(n_read, 48);
  got.resize(static_cast<size_t>(n_read));
  EXPECT_EQ(addressIn(got), tee_get_local_host_addr()) << "over TCP the machine's own address goes out";
  linger reset{1, 0};  // no TIME_WAIT left on the fixed port for the next run
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(conn);
  ::close(tcp);
}

TEST(ClientPeerTest, AHostWithBitZeroOfItsIdRegistersOnlyAsAServer) {
  ManualClock clock(100000);
  RunningNode n;
  ASSERT_TRUE(n.ok);
  UdpEndpoint tracker("127.0.0.1");
  n.node.AddTracker(CInetAddr(tracker.ip(), tracker.port()));
  n.node.SetFetureType(1);
  n.node.SetRegState(CSysPeer::e_peer_reg_none);
  clock.Advance(60000);
  EXPECT_EQ(n.node.Register(), -1);
  EXPECT_FALSE(tracker.Recv(100ms));
  n.node.SetClientType(5);
  n.node.Register();
  EXPECT_TRUE(tracker.Recv(2s));
}

TEST(ClientPeerTest, AcknowledgementFromATrackerSetsIdentityAndKeepAlive) {
  RunningNode n;
  ASSERT_TRUE(n.ok);
  UdpEndpoint tracker("127.0.0.1"), stranger("127.0.0.9");
  n.node.AddTracker(CInetAddr(tracker.ip(), tracker.port()));
  n.node.SetRegState(CSysPeer::e_peer_reg_waitguid);
  n.node.SetPriUdpPort(n.udp());
  // Before any tracker answered, the record others learn carries the node's own port,
  // never 0 (a peer told port 0 could never reach this node).
  EXPECT_EQ(n.node.SelfRecord().pubUdpPort, n.udp());

  GuidRecord guid{0, 7, 8, 9, IpOf("10.1.2.3"), IpOf("192.168.5.6")};
  Bytes ack = Serialise(CRegAckPacket(TEE_PEER_REG_ACK, guid, 0, 40123, 30));
  ASSERT_TRUE(stranger.SendTo(ack, "127.0.0.1", n.udp()));
  // The node task takes packets in order: once the stranger's ping behind the ack is
  // answered, the ack has been handled.
  ASSERT_TRUE(stranger.SendTo(tovrek::test::PingBytes(1234), "127.0.0.1", n.udp()));
  ASSERT_TRUE(stranger.Recv(3s));
  EXPECT_EQ(n.node.GetRegState(), CSysPeer::e_peer_reg_waitguid) << "nobody was asked there";

  ASSERT_TRUE(tracker.SendTo(ack, "127.0.0.1", n.udp()));
  ASSERT_TRUE(WaitUntil([&] { return n.node.GetRegState() == CSysPeer::e_peer_reg_success; }));
  EXPECT_EQ(n.node.KeepAliveInterval(), 30000u);
  EXPECT_EQ(ToGuidRecord(n.node.SelfGuid()), guid);
  EXPECT_EQ(n.node.SelfRecord().pubUdpPort, 40123);
}

TEST(ClientPeerTest, GamePacketsGoToTheirDownloadOrShareTask) {
  CClientPeer bare("127.0.0.1");
  uint8_t hash[20] = {0xAB};
  EXPECT_EQ(bare.GetTaskForPacket(0x100, hash), 0x201) << "no download manager: the node task";

  FakeDownloads d;
  FakeShares shares;
  CClientPeer node("127.0.0.1");
  node.SetDownloadRouter(&d);
  node.SetShareRouter(&shares);
  d.task = 0x3005;
  EXPECT_EQ(node.GetTaskForPacket(0x100, hash), 0x3005);
  EXPECT_EQ(node.GetTaskForPacket(0x201, hash), 0x201);
  d.finished = true;
  EXPECT_EQ(node.GetTaskForPacket(0x100, hash), -1) << "a finished download takes no more packets";
  uint8_t shared[20] = {0xCD}, unknown[20] = {0x01};
  EXPECT_EQ(node.GetTaskForPacket(0x100, shared), 0x3100);
  EXPECT_EQ(node.GetTaskForPacket(0x100, unknown), 0x201);
}

TEST(ClientPeerTest, DispatchHandsTrackerMessagesOverAndPostsTheRest) {
  FakeTracker t;
  FakeDownloads d;
  RecordingTask slow(0x3333, 1, /*hold=*/true);
  ASSERT_TRUE(slow.created);
  RunningNode n([&](CClientPeer& node) {
    node.SetTrackerRouter(&t);
    node.SetDownloadRouter(&d);
  });
  ASSERT_TRUE(n.ok);
  d.task = 0x3333;
  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), n.udp());

  Bytes alive = tovrek::test::HeaderBytes(TEE_PEER_ALIVE_MSG, 0x203, 76, 28);
  {
    // Without an embedded tracker the keep-alive has no task: reported and dropped.
    CClientPeer bare("127.0.0.1");
    ConsoleCapture console;
    EXPECT_EQ(bare.DispatchPacket(nullptr, alive.data(), static_cast<uint32_t>(alive.size()), from, local, 1), -1);
    EXPECT_NE(console.Text().find("no this Task:0x203"), std::string::npos);
  }
  EXPECT_EQ(n.node.DispatchPacket(nullptr, alive.data(), static_cast<uint32_t>(alive.size()), from, local, 1), 0);
  ASSERT_EQ(t.types.size(), 1u);
  EXPECT_EQ(t.types[0], TEE_PEER_ALIVE_MSG);
  alive = tovrek::test::HeaderBytes(TEE_PEER_ALIVE_MSG, 0x100, 76, 28);
  n.node.DispatchPacket(nullptr, alive.data(), static_cast<uint32_t>(alive.size()), from, local, 1);
  EXPECT_EQ(t.types.size(), 1u) << "addressed to a game it is not the tracker's";

  // A task that holds on to its first message and has room for one more: dispatch runs
  // into its full queue, and everything that was accepted still arrives. Its one queue
  // place must not still hold its own start-up message.
  ASSERT_TRUE(WaitUntil([&] { return slow.started.load(); }));
  Bytes ping = tovrek::test::PingBytes(1234);
  ping[32] = 0xAB;  // game hash byte 0: the fake download task's game
  size_t accepted = 0;
  int last = 0;
  // Once the task holds the first packet its queue has room for exactly one more, so the
  // third post is refused; wait for it to take the first before posting on.
  for (int i = 0; i < 5 && last == 0; ++i) {
    last = n.node.DispatchPacket(nullptr, ping.data(), static_cast<uint32_t>(ping.size()), from, local, 1);
    if (last == 0) ++accepted;
    if (accepted == 1) {
      ASSERT_TRUE(WaitUntil([&] { return slow.Snapshot().size() == 1; }));
    }
  }
  EXPECT_EQ(last, -1);
  EXPECT_EQ(accepted, 2u);
  // The refused packet is counted where the heartbeat reads it, not lost silently.
  EXPECT_EQ(n.node.PacketsDroppedQueueFull(), 1u);
  EXPECT_EQ(n.node.Context().counters.queueFullDrops.load(), 1u);
  slow.Release();
  EXPECT_TRUE(WaitUntil([&] { return slow.Snapshot().size() == accepted; }));
}

// Data packets travel in one message per read and task, payloads inline, in arrival
// order; another packet for the same task does not overtake data that came before it; a
// lying data packet is refused at the door; a full queue counts every packet it drops.
TEST(ClientPeerTest, DataPacketsReachTheirTaskInBatchesInArrivalOrder) {
  FakeDownloads d;
  RecordingTask task(0x3444, 16);
  ASSERT_TRUE(task.created);
  RunningNode n([&](CClientPeer& node) { node.SetDownloadRouter(&d); });
  ASSERT_TRUE(n.ok);
  d.task = 0x3444;
  ASSERT_TRUE(WaitUntil([&] { return task.started.load(); }));
  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), n.udp());
  auto data = [](uint16_t index) {
    const uint8_t payload = static_cast<uint8_t>(index);
    return GameBytes(CDataPacket(nullptr, 1, index, &payload, 1), 0xAB);
  };
  auto dispatch = [&](const Bytes& b) {
    return n.node.DispatchPacket(nullptr, b.data(), static_cast<uint32_t>(b.size()), from, local, 1);
  };
  const uint64_t before = n.node.PacketsDispatched();
  for (uint16_t i = 0; i < 100; ++i) ASSERT_EQ(dispatch(data(i)), 0);
  Bytes ping = tovrek::test::PingBytes(1234);
  ping[32] = 0xAB;
  ASSERT_EQ(dispatch(ping), 0);
  for (uint16_t i = 100; i < 103; ++i) ASSERT_EQ(dispatch(data(i)), 0);
  Bytes lying = data(7);
  lying[lying.size() - 2] = 2;  // declares a payload of 2 bytes where 1 follows
  lying[lying.size() - 3] = 0;
  EXPECT_EQ(dispatch(lying), -1);
  Bytes cut = data(8);
  cut.pop_back();
  EXPECT_EQ(dispatch(cut), -1) << "cut short";
  n.node.OnDatagramRunEnd();
  ASSERT_TRUE(WaitUntil([&] { return task.Snapshot().size() == 4; }));
  auto seen = task.Snapshot();
  auto indexes = [](uint16_t first, uint16_t end) {
    std::vector<uint16_t> v;
    for (uint16_t i = first; i < end; ++i) v.push_back(i);
    return v;
  };
  EXPECT_EQ(seen[0].batch, indexes(0, DataPacketBatch::kMaxPackets));
  EXPECT_EQ(seen[1].batch, indexes(DataPacketBatch::kMaxPackets, 100)) << "posted before the ping";
  EXPECT_EQ(seen[2].type, TEE_PEER_PING);
  EXPECT_EQ(seen[3].batch, indexes(100, 103));
  EXPECT_EQ(n.node.PacketsDispatched() - before, 104u);

  // Through the socket: the read's end posts the batch.
  UdpEndpoint peer("127.0.0.1");
  for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(peer.SendTo(data(i), "127.0.0.1", n.udp()));
  ASSERT_TRUE(WaitUntil([&] {
    size_t got = 0;
    auto all = task.Snapshot();
    for (size_t k = 4; k < all.size(); ++k) got += all[k].batch.size();
    return got == 5;
  }));
}

TEST(ClientPeerTest, DataBatchesRefusedByAFullQueueAreCountedPacketByPacket) {
  FakeDownloads d;
  RecordingTask slow(0x3446, 1, /*hold=*/true);
  ASSERT_TRUE(slow.created);
  RunningNode n([&](CClientPeer& node) { node.SetDownloadRouter(&d); });
  ASSERT_TRUE(n.ok);
  d.task = 0x3446;
  ASSERT_TRUE(WaitUntil([&] { return slow.started.load(); }));
  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), n.udp());
  const uint8_t payload = 0;
  const Bytes b = GameBytes(CDataPacket(nullptr, 1, 0, &payload, 1), 0xAB);
  // The task holds the first batch, its queue takes the second, the third (5 packets)
  // is refused.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) n.node.DispatchPacket(nullptr, b.data(), static_cast<uint32_t>(b.size()), from, local, 1);
    n.node.OnDatagramRunEnd();
    if (round == 0) {
      ASSERT_TRUE(WaitUntil([&] { return slow.Snapshot().size() == 1; }));
    }
  }
  EXPECT_EQ(n.node.PacketsDroppedQueueFull(), 5u);
  EXPECT_EQ(n.node.Context().counters.queueFullDrops.load(), 5u);
  slow.Release();
  EXPECT_TRUE(WaitUntil([&] { return slow.Snapshot().size() == 2; }));
}

// A block-range request hands its connection over, once: the record posted to the share
// task holds it, and a burst of further requests on that connection (no longer the loop's)
// is refused without taking a reference, so the connection ends with its owner's one.
TEST(ClientPeerTest, ABlockRequestHandsItsConnectionOverOnceAndTheRecordHoldsIt) {
  FakeShares shares;
  RecordingTask shareTask(0x3555, 2, /*hold=*/true);
  ASSERT_TRUE(shareTask.created);
  shares.task = shareTask.id;
  FakeDownloads downloads;  // none of them downloads the game
  RunningNode n([&](CClientPeer& node) {
    node.SetShareRouter(&shares);
    node.SetDownloadRouter(&downloads);
  });
  ASSERT_TRUE(n.ok);
  ASSERT_TRUE(WaitUntil([&] { return shareTask.started.load(); }));

  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), 6010);
  auto conn = tovrek::Ref<CBaseSocket>::Adopt(
      new CTcpSocket(-1, nullptr, local, from, CBaseSocket::kFlagsAccepted, -1, /*listening=*/false));
  conn->SetState(CBaseSocket::kAccepted);
  const uint8_t ranges[8] = {0, 0, 0, 0, 0, 0, 0, 4};
  Bytes request = GameBytes(CRawDataPacket(MESSAGE_BLOCK_REQUEST_ALL, nullptr, ranges, sizeof ranges), 0xCD);
  ASSERT_FALSE(request.empty());

  EXPECT_EQ(n.node.DispatchPacket(conn.get(), request.data(), static_cast<uint32_t>(request.size()), from, local,
                                  CTransmitterOwner::kProtoTcp),
            CTransmitterOwner::kHandedOver)
      << "a hand-over, not an error";
  EXPECT_TRUE(static_cast<CTcpSocket*>(conn.get())->HandedOver());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(n.node.DispatchPacket(conn.get(), request.data(), static_cast<uint32_t>(request.size()), from, local,
                                    CTransmitterOwner::kProtoTcp),
              -1);
  }
  ASSERT_TRUE(WaitUntil([&] { return shareTask.Snapshot().size() == 1; }));
  EXPECT_EQ(conn->RefCount(), 2) << "the owner's reference and the one record's";
  shareTask.Release();
  const auto seen = shareTask.Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, MESSAGE_BLOCK_REQUEST_ALL);
  EXPECT_TRUE(seen[0].ownsConnection);
  EXPECT_TRUE(WaitUntil([&] { return conn->RefCount() == 1; })) << conn->RefCount();
}

// Requests that read seeds and blocks, and orders that ask the host, leave the loop thread
// as posted records: share requests for the share task, sync and deploy messages for the
// node task. Nothing of them runs inside dispatch.
TEST(ClientPeerTest, ShareRequestsGoToTheShareTaskWithTheirConnection) {
  FakeShares shares;
  RecordingTask shareTask(0x3556);
  ASSERT_TRUE(shareTask.created);
  shares.task = shareTask.id;
  RunningNode n([&](CClientPeer& node) { node.SetShareRouter(&shares); });
  ASSERT_TRUE(n.ok);
  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), 6010);
  auto conn = tovrek::Ref<CBaseSocket>::Adopt(
      new CTcpSocket(-1, nullptr, local, from, CBaseSocket::kFlagsAccepted, -1, /*listening=*/false));

  const uint16_t types[] = {MESSAGE_BLOCK_REQUEST, MESSAGE_REPAIR_REQUEST};
  for (uint16_t type : types) {
    // For a game nobody shares: the share manager answers "no such game" on its own task.
    Bytes b = tovrek::test::HeaderBytes(type, 0x100, 48, 0);
    EXPECT_EQ(n.node.DispatchPacket(conn.get(), b.data(), static_cast<uint32_t>(b.size()), from, local,
                                    CTransmitterOwner::kProtoTcp),
              0)
        << MessageName(type);
  }
  ASSERT_TRUE(WaitUntil([&] { return shareTask.Snapshot().size() == 2; }));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(shareTask.Snapshot()[i].type, types[i]);
    EXPECT_TRUE(shareTask.Snapshot()[i].ownsConnection) << "the answer goes out on the arriving connection";
  }
  EXPECT_TRUE(WaitUntil([&] { return conn->RefCount() == 1; }));
}

TEST(ClientPeerTest, PingIsAnnouncedToDownloadTasksAndSocketErrorsToo) {
  RecordingTask task(0x3444);
  ASSERT_TRUE(task.created);
  FakeDownloads downloads;
  downloads.all = {0x3444};
  RunningNode n([&](CClientPeer& node) { node.SetDownloadRouter(&downloads); });
  ASSERT_TRUE(n.ok);

  UdpEndpoint peer("127.0.0.1");
  PeerRecord sender{GuidRecord{0, 1, 2, 3, IpOf("10.0.0.1"), IpOf("10.0.0.2")}, 0, 0, 0, 0};
  ASSERT_TRUE(peer.SendTo(tovrek::test::PingBytes(1234, sender), "127.0.0.1", n.udp()));
  auto pong = peer.Recv(2s);
  ASSERT_TRUE(pong);
  ASSERT_TRUE(WaitUntil([&] { return !task.Snapshot().empty(); }));
  auto seen = task.Snapshot()[0];
  EXPECT_EQ(seen.event, TEE_NET_SOCKET_MSG);
  EXPECT_EQ(seen.code, kSocketMsgPing);
  EXPECT_EQ(seen.param2, peer.port());
  EXPECT_EQ(std::string(seen.payload.c_str()), FromGuidRecord(sender.guid).ToText());

  // Called on the loop thread; the download tasks hear of it through the node task.
  CInetAddr failed(IpOf("10.9.9.9"), 6010);
  n.node.OnSocketError(1, failed);  // a UDP address: not a peer connection
  failed.SetTcp();
  n.node.OnSocketError(1, failed);
  ASSERT_TRUE(WaitUntil([&] { return task.Snapshot().size() == 2; }));
  seen = task.Snapshot()[1];
  EXPECT_EQ(seen.code, kSocketMsgTcpFailed);
  EXPECT_EQ(seen.param1, IpOf("10.9.9.9"));
  EXPECT_EQ(seen.param2, 6010u);
}

struct CallbackLog {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<uint32_t, int32_t>> calls;
  static inline std::vector<uint32_t> threads;  // the task each call ran on
  static inline uint32_t value = 0;
  static int32_t Fn(uint32_t code, void* data, int32_t len, int32_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    if (len == 4) std::memcpy(&value, data, 4);
    calls.emplace_back(code, key);
    threads.push_back(tee_task_current_id());
    return 5;
  }
  static size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    threads.clear();
  }
};

TEST(ClientPeerTest, DeployStatusReachesTheHostOnTheCallbackThreadOnlyFromADeployTarget) {
  RunningNode n;
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.node.MyCallBackFunction(CMD_SYNC_TO_OK, nullptr, 0, 1), -1) << "no callback given";
  n.node.SetHostValues(0, 0, &CallbackLog::Fn);
  EXPECT_EQ(n.node.MyCallBackFunction(CMD_SYNC_TO_OK, nullptr, 0, 1), 0) << "queued for the callback thread";
  ASSERT_TRUE(WaitUntil([] { return CallbackLog::Count() == 1; }));

  const CInetAddr target(IpOf("127.0.0.7"), 5000), stranger(IpOf("127.0.0.8"), 5000);
  const CInetAddr local(IpOf("127.0.0.1"), n.udp());
  n.node.AddDeployTarget(target.GetIp());
  const struct {
    uint16_t type;
    uint32_t code;
  } cases[] = {{MESSAGE_DEPLOY_PROCCING, CMD_GAME_DEPLOY_PROC},
               {MESSAGE_DEPLOY_FINISH, CMD_GAME_DEPLOY_FINISH},
               {MESSAGE_DEPLOY_ERR, CMD_GAME_DEPLOY_ERR},
               {MESSAGE_DEPLOY_DISK_ERR, CMD_GAME_DEPLOY_DISK_ERR}};
  for (const auto& c : cases) {
    CallbackLog::Clear();
    Bytes b = tovrek::test::HeaderBytes(c.type, 0x201, 48, 0);
    b[3] = 0x2A;   // nParam1 = 42
    b[7] = 0x07;   // nParam2 = 7: the key
    const uint64_t dropped = n.node.DeployStatusDropped();
    EXPECT_EQ(n.node.DispatchPacket(nullptr, b.data(), static_cast<uint32_t>(b.size()), stranger, local, 1), -1);
    EXPECT_EQ(n.node.DeployStatusDropped(), dropped + 1) << MessageName(c.type);
    EXPECT_EQ(n.node.DispatchPacket(nullptr, b.data(), static_cast<uint32_t>(b.size()), target, local, 1), 0);
    ASSERT_TRUE(WaitUntil([] { return CallbackLog::Count() == 1; })) << MessageName(c.type);
    std::lock_guard<std::mutex> lock(CallbackLog::mutex);
    EXPECT_EQ(CallbackLog::calls[0].first, c.code);
    EXPECT_EQ(CallbackLog::calls[0].second, 7);
    EXPECT_EQ(CallbackLog::value, htonl(42));  // handed over in network order
    EXPECT_NE(CallbackLog::threads[0], CClientPeer::kNodeTaskId) << "the host is called from the callback thread";
    EXPECT_NE(CallbackLog::threads[0], 0u);
  }
  EXPECT_EQ(CallbackLog::Count(), 1u) << "the stranger's statuses never reached the host";
}

TEST(ClientPeerTest, DeployTargetTableKeepsTheMostRecentTargets) {
  CClientPeer node("127.0.0.1");
  for (uint32_t i = 0; i <= CSysPeer::kMaxDeployTargets; ++i) node.AddDeployTarget(0x0A000000 + i);
  EXPECT_FALSE(node.IsDeployTarget(0x0A000000)) << "the oldest target made room";
  EXPECT_TRUE(node.IsDeployTarget(0x0A000001));
  node.AddDeployTarget(0x0A000001);  // sent to again: now the most recent
  node.AddDeployTarget(0x0B000000);
  EXPECT_TRUE(node.IsDeployTarget(0x0A000001));
  EXPECT_FALSE(node.IsDeployTarget(0x0A000002));
}

// Lines of today's "SYNC.txt" that name the sender.
size_t SyncLogLinesFrom(const std::string& sender) {
  std::ifstream in(tee_program_path("log") + "/" + tee_get_date_str() + "---SYNC.txt");
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(sender) != std::string::npos;
  return count;
}

// Header-only sync results and block-range requests from a peer are traced to "SYNC.txt"
// on the receive path; a flood of them must not grow the file with every datagram.
TEST(ClientPeerTest, AFloodOfSyncResultsLeavesOnlyAFewTraceLines) {
  ManualClock clock(100000);
  RunningNode n;
  ASSERT_TRUE(n.ok);
  // A sender port of this process alone, so lines of other test processes do not count.
  const uint16_t port = static_cast<uint16_t>(20000 + ::getpid() % 30000);
  const CInetAddr from(IpOf("127.0.0.7"), port), local(IpOf("127.0.0.1"), n.udp());
  const std::string sender = "127.0.0.7:" + std::to_string(port);
  Bytes unshared = GameBytes(CRawDataPacket(MESSAGE_BLOCK_REQUEST_ALL, nullptr, nullptr, 0), 0x01);
  Bytes result = tovrek::test::HeaderBytes(MESSAGE_SYNC_TO_OK, 0x201, 48, 0);

  ASSERT_GE(n.node.SyncLog().Flush(), 0);
  const size_t before = SyncLogLinesFrom(sender);
  constexpr int kDatagrams = 20000;
  for (int i = 0; i < kDatagrams; ++i) {
    const Bytes& b = i % 2 ? unshared : result;
    n.node.DispatchPacket(nullptr, b.data(), static_cast<uint32_t>(b.size()), from, local, 1);
    if (i % 5000 == 4999) clock.Advance(1000);
  }
  // The node task traces the results it handles as well; a ping behind them is answered
  // once it has taken them all.
  UdpEndpoint peer("127.0.0.1");
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {  // a ping may still meet a full node queue
    ASSERT_TRUE(peer.SendTo(tovrek::test::PingBytes(1234), "127.0.0.1", n.udp()));
    answered = peer.Recv(500ms).has_value();
  }
  ASSERT_TRUE(answered);
  ASSERT_GE(n.node.SyncLog().Flush(), 0);
  const size_t traced = SyncLogLinesFrom(sender) - before;
  // Four seconds of the engine clock at five lines a second: a few dozen lines, not one
  // for every datagram.
  EXPECT_LE(traced, 4u * 5u + 5u) << traced << " trace lines for " << kDatagrams << " datagrams";
  EXPECT_GT(traced, 0u) << "the first lines of each second are still written";
}

// The remote console switch: only this node's trackers may open the host's console. The
// node task takes packets in order, so the answered ping behind a switch shows it was handled.
TEST(ClientPeerTest, OnlyATrackerMayOpenTheConsole) {
  RunningNode n;
  ASSERT_TRUE(n.ok);
  UdpEndpoint tracker("127.0.0.1"), stranger("127.0.0.9");
  n.node.AddTracker(CInetAddr(tracker.ip(), tracker.port()));
  const Bytes toggle = tovrek::test::HeaderBytes(TEE_PEER_OPEN_CONSOL, 0x201, 48, 0);
  tovrek::ConsoleSetOpen(false);
  auto switchFrom = [&](UdpEndpoint& from) {
    ASSERT_TRUE(from.SendTo(toggle, "127.0.0.1", n.udp()));
    ASSERT_TRUE(from.SendTo(tovrek::test::PingBytes(1234), "127.0.0.1", n.udp()));
    ASSERT_TRUE(from.Recv(3s));
  };
  switchFrom(stranger);
  EXPECT_FALSE(tovrek::ConsoleIsOpen());
  switchFrom(tracker);
  EXPECT_TRUE(tovrek::ConsoleIsOpen());
  switchFrom(tracker);
  EXPECT_FALSE(tovrek::ConsoleIsOpen());
  tovrek::ConsoleSetOpen(false);
}

TEST(ClientPeerTest, SpeedLimiterTimerRefillsTheUploadBudget) {
  CClientPeer node("127.0.0.1");
  ASSERT_TRUE(node.SpeedLimiterRunning());
  node.SetSpeedLimit(0, 5000);
  EXPECT_TRUE(WaitUntil([&] { return node.Limiter().GetUploadBudget() == 1000; }));
}

// A node task held inside one message while its queue fills up.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  static int Hold(TeeTimer*, void* self) {
    auto* l = static_cast<Latch*>(self);
    std::unique_lock<std::mutex> lock(l->mutex);
    l->entered = true;
    l->cv.notify_all();
    l->cv.wait(lock, [l] { return l->open; });
    return 0;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(ClientPeerTest, StopWithAFullNodeQueueStillReleasesEveryQueuedPacket) {
  auto n = std::make_unique<RunningNode>();
  ASSERT_TRUE(n->ok);
  std::shared_ptr<TeeTask> task = tee_task_find_shared(CClientPeer::kNodeTaskId);
  ASSERT_TRUE(task);
  Latch latch;
  TeeMsg* hold = tee_msg_alloc(sizeof(TeeTimer));
  ASSERT_NE(hold, nullptr);
  hold->event = TEE_EVENT_TIMER;
  TeeTimer snapshot{};
  snapshot.callback = &Latch::Hold;
  snapshot.param = &latch;
  std::memcpy(tee_msg_data(hold), &snapshot, sizeof snapshot);
  ASSERT_EQ(0, tee_task_post_msg(hold, task.get()));
  {
    std::unique_lock<std::mutex> lock(latch.mutex);
    ASSERT_TRUE(latch.cv.wait_for(lock, 3s, [&] { return latch.entered; }));
  }
  // Packets the transmitter queued before the stop, up to a full queue.
  auto packet = tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, tovrek::wire::kDefaultClientType,
                                             TEE_PEER_PING, tovrek::wire::kTaskClient);
  int queued = 0;
  for (;; ++queued) {
    NetPacketRecord record;
    record.type = TEE_PEER_PING;
    record.packet = packet;
    TeeMsg* msg = NewNetPacketMsg(CTransmitterOwner::kProtoUdp, 0, std::move(record));
    ASSERT_NE(msg, nullptr);
    if (tee_task_post_msg(msg, task.get()) != 0) {
      FreeNetPacketMsg(msg);
      break;
    }
  }
  ASSERT_GT(queued, 0);
  std::thread stopper([&] { n.reset(); });
  std::this_thread::sleep_for(100ms);
  latch.Open();
  stopper.join();
  EXPECT_EQ(1, packet->RefCount()) << "queued packets dropped without their release";
}

}  // namespace
