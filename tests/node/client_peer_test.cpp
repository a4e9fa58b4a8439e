// The client node in this process on loopback sockets: registration back-off and tracker
// rotation on the manual clock, the acknowledgement, routing through the routers of the
// layers above, ping notices, deploy status callbacks and the speed limiter timer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/buffer_base.h"
#include "node/client_peer.h"
#include "node/net_packet_msg.h"
#include "node/peer_wire.h"
#include "node_wire.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "protocol/tracker_packets.h"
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
      t->seen.push_back({msg->event, msg->code, msg->param1, msg->param2,
                         std::string(reinterpret_cast<char*>(tee_msg_data(msg)), msg->len)});
      t->cv.wait(lock, [t] { return !t->hold; });
    }
    if (msg->event == TEE_NET_PACKET_MSG) {
      FreeNetPacketMsg(msg);
    } else {
      tee_msg_free(msg);
    }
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
  uint32_t TaskId() override { return 0x3100; }
  bool SharesGame(const uint8_t hash[20]) override { return hash[0] == 0xCD; }
  int HandleRequest(uint16_t, tovrek::Ref<CPacketBase>, CBaseSocket*, const CInetAddr&) override { return 0; }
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
};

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

  GuidRecord guid{0, 7, 8, 9, IpOf("10.1.2.3"), IpOf("192.168.5.6")};
  Bytes ack = Serialise(CRegAckPacket(TEE_PEER_REG_ACK, guid, 0, 40123, 30));
  ASSERT_TRUE(stranger.SendTo(ack, "127.0.0.1", n.udp()));
  std::this_thread::sleep_for(200ms);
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

  CClientPeer node("127.0.0.1");
  auto downloads = std::make_unique<FakeDownloads>();
  FakeDownloads* d = downloads.get();
  node.SetDownloadRouter(std::move(downloads));
  node.SetShareRouter(std::make_unique<FakeShares>());
  d->task = 0x3005;
  EXPECT_EQ(node.GetTaskForPacket(0x100, hash), 0x3005);
  EXPECT_EQ(node.GetTaskForPacket(0x201, hash), 0x201);
  d->finished = true;
  EXPECT_EQ(node.GetTaskForPacket(0x100, hash), -1) << "a finished download takes no more packets";
  uint8_t shared[20] = {0xCD}, unknown[20] = {0x01};
  EXPECT_EQ(node.GetTaskForPacket(0x100, shared), 0x3100);
  EXPECT_EQ(node.GetTaskForPacket(0x100, unknown), 0x201);
}

TEST(ClientPeerTest, DispatchHandsTrackerMessagesOverAndPostsTheRest) {
  auto tracker = std::make_unique<FakeTracker>();
  FakeTracker* t = tracker.get();
  auto downloads = std::make_unique<FakeDownloads>();
  FakeDownloads* d = downloads.get();
  RecordingTask slow(0x3333, 1, /*hold=*/true);
  ASSERT_TRUE(slow.created);
  RunningNode n([&](CClientPeer& node) {
    node.SetTrackerRouter(std::move(tracker));
    node.SetDownloadRouter(std::move(downloads));
  });
  ASSERT_TRUE(n.ok);
  d->task = 0x3333;
  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), n.udp());

  Bytes alive = tovrek::test::HeaderBytes(TEE_PEER_ALIVE_MSG, 0x203, 76, 28);
  {
    // Without an embedded tracker the keep-alive has no task: reported and dropped.
    CClientPeer bare("127.0.0.1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(bare.DispatchPacket(nullptr, alive.data(), static_cast<uint32_t>(alive.size()), from, local, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no this Task:0x203"), std::string::npos);
  }
  EXPECT_EQ(n.node.DispatchPacket(nullptr, alive.data(), static_cast<uint32_t>(alive.size()), from, local, 1), 0);
  ASSERT_EQ(t->types.size(), 1u);
  EXPECT_EQ(t->types[0], TEE_PEER_ALIVE_MSG);
  alive = tovrek::test::HeaderBytes(TEE_PEER_ALIVE_MSG, 0x100, 76, 28);
  n.node.DispatchPacket(nullptr, alive.data(), static_cast<uint32_t>(alive.size()), from, local, 1);
  EXPECT_EQ(t->types.size(), 1u) << "addressed to a game it is not the tracker's";

  // A task that holds on to its first message and has room for one more: dispatch runs
  // into its full queue, and everything that was accepted still arrives. Its one queue
  // place must not still hold its own start-up message.
  ASSERT_TRUE(WaitUntil([&] { return slow.started.load(); }));
  Bytes ping = tovrek::test::PingBytes(1234);
  ping[32] = 0xAB;  // game hash byte 0: the fake download task's game
  size_t accepted = 0;
  int last = 0;
  for (int i = 0; i < 5 && last == 0; ++i) {
    last = n.node.DispatchPacket(nullptr, ping.data(), static_cast<uint32_t>(ping.size()), from, local, 1);
    if (last == 0) ++accepted;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last, -1);
  EXPECT_GE(accepted, 1u);
  slow.Release();
  EXPECT_TRUE(WaitUntil([&] { return slow.Snapshot().size() == accepted; }));
}

TEST(ClientPeerTest, PingIsAnnouncedToDownloadTasksAndSocketErrorsToo) {
  RecordingTask task(0x3444);
  ASSERT_TRUE(task.created);
  auto downloads = std::make_unique<FakeDownloads>();
  downloads->all = {0x3444};
  RunningNode n([&](CClientPeer& node) { node.SetDownloadRouter(std::move(downloads)); });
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
  static inline std::vector<std::pair<uint32_t, int32_t>> calls;
  static inline uint32_t value = 0;
  static int32_t Fn(uint32_t code, void* data, int32_t len, int32_t key) {
    if (len == 4) std::memcpy(&value, data, 4);
    calls.emplace_back(code, key);
    return 5;
  }
};

TEST(ClientPeerTest, DeployStatusReachesTheHostCallback) {
  RunningNode n;
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.node.MyCallBackFunction(CMD_SYNC_TO_OK, nullptr, 0, 1), -1) << "no callback given";
  n.node.SetHostValues(0, 0, &CallbackLog::Fn);
  EXPECT_EQ(n.node.MyCallBackFunction(CMD_SYNC_TO_OK, nullptr, 0, 1), 5);

  const CInetAddr from(IpOf("127.0.0.7"), 5000), local(IpOf("127.0.0.1"), n.udp());
  const struct {
    uint16_t type;
    uint32_t code;
  } cases[] = {{MESSAGE_DEPLOY_PROCCING, CMD_GAME_DEPLOY_PROC},
               {MESSAGE_DEPLOY_FINISH, CMD_GAME_DEPLOY_FINISH},
               {MESSAGE_DEPLOY_ERR, CMD_GAME_DEPLOY_ERR}};
  for (const auto& c : cases) {
    CallbackLog::calls.clear();
    Bytes b = tovrek::test::HeaderBytes(c.type, 0x201, 48, 0);
    b[3] = 0x2A;   // nParam1 = 42
    b[7] = 0x07;   // nParam2 = 7: the key
    n.node.DispatchPacket(nullptr, b.data(), static_cast<uint32_t>(b.size()), from, local, 1);
    ASSERT_EQ(CallbackLog::calls.size(), 1u) << MessageName(c.type);
    EXPECT_EQ(CallbackLog::calls[0].first, c.code);
    EXPECT_EQ(CallbackLog::calls[0].second, 7);
    EXPECT_EQ(CallbackLog::value, htonl(42));  // handed over in network order
  }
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
    record.packet = packet.get();
    TeeMsg* msg = NewNetPacketMsg(CTransmitterOwner::kProtoUdp, 0, record);
    ASSERT_NE(msg, nullptr);
    packet->AddRef();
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
