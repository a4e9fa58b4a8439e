// The transmitter on real loopback sockets, with a recording owner in place of the node:
// stream framing, connection failures, listeners, the output queue, idle connections, UDP.
#include <mutex>
#include <thread>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "support/thread_count.h"
#include "net/http_socket.h"
#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"
#include "net/transmitter.h"
#include "net/transport_limits.h"
#include "net/udp_socket.h"
#include "net_test_util.h"
#include "protocol/packet_base.h"
#include "runtime/console_sink.h"
#include "runtime/tee_task.h"

namespace {

using tovrek::test::PacketBytes;
using tovrek::test::RawSocket;
using tovrek::test::RecordingOwner;
using tovrek::test::WaitUntil;

constexpr uint16_t kPing = 0x1401;
constexpr uint16_t kPong = 0x1402;

tovrek::Ref<CPacketBase> MakePacket(uint16_t type) {
  return tovrek::MakeRef<CPacketBase>(tovrek::wire::kHeaderLen, tovrek::wire::kDefaultClientType, type,
                                      tovrek::wire::kTaskClient);
}

class TransmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tx = std::make_unique<CTransmitter>(&owner);
    ASSERT_TRUE(tx->Valid());
  }
  void TearDown() override { tx.reset(); }

  // Starts the loop with a TCP listener on 127.0.0.1; returns its port.
  uint16_t StartWithTcpListener(int type = CTransmitter::kListenTcp) {
    uint16_t port = tx->AddListen(0, "127.0.0.1", type);
    EXPECT_NE(0, port);
    EXPECT_EQ(0, tx->TransUdpTask());
    return port;
  }
  // Connects a raw client and waits until the transmitter filed the accepted connection.
  RawSocket ConnectClient(uint16_t port) {
    size_t before = tx->SocketCount();
    RawSocket c = RawSocket::Connect(port);
    EXPECT_GE(c.fd(), 0);
    EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() == before + 1; }));
    return c;
  }

  RecordingOwner owner;
  std::unique_ptr<CTransmitter> tx;
};

TEST_F(TransmitterTest, TwoPacketsInOneSegmentAndOneSplitOverThreeAreEachDispatchedOnce) {
  tovrek::test::ManualClock clock;
  uint16_t port = StartWithTcpListener();
  RawSocket c = ConnectClient(port);
  ASSERT_TRUE(c.SendAll(PacketBytes(48, 0x1001) + PacketBytes(60, 0x1002)));
  ASSERT_TRUE(WaitUntil([&] { return owner.PacketCount() == 2; }));

  // Each piece is read on its own: the connection's activity stamp moves to the time the
  // clock was set to before the piece went out.
  CInetAddr client("127.0.0.1", c.Port());
  client.SetTcp();
  tovrek::Ref<CBaseSocket> conn = tx->FindSocket(client);
  ASSERT_TRUE(conn);
  std::string third = PacketBytes(100, 0x1003);
  for (auto [at, len] : {std::pair<size_t, size_t>{0, 10}, {10, 60}, {70, 30}}) {
    clock.Advance(1);
    ASSERT_TRUE(c.SendAll(third.substr(at, len)));
    ASSERT_TRUE(WaitUntil([&] { return conn->IdleTime() == 0; }));
  }
  // A fourth packet behind the third: once it is in, the third cannot come round again.
  ASSERT_TRUE(c.SendAll(PacketBytes(48, 0x1004)));
  ASSERT_TRUE(WaitUntil([&] { return owner.PacketCount() >= 4; }));

  std::lock_guard<std::mutex> lock(owner.mutex);
  ASSERT_EQ(4u, owner.packets.size());
  EXPECT_EQ(0x1001, tovrek::test::TypeOf(owner.packets[0].bytes));
  EXPECT_EQ(60u, owner.packets[1].bytes.size());
  EXPECT_EQ(third, owner.packets[2].bytes);
  EXPECT_EQ(0x1004, tovrek::test::TypeOf(owner.packets[3].bytes));
  for (const auto& p : owner.packets) {
    EXPECT_EQ(CTransmitterOwner::kProtoTcp, p.protocol);
    EXPECT_TRUE(p.from.IsTcp());
    EXPECT_EQ(port, p.local.GetPort());
  }
}

TEST_F(TransmitterTest, StreamsThatCannotContinueCloseTheConnection) {
  uint16_t port = StartWithTcpListener();
  struct Case {
    const char* name;
    std::string bytes;
    bool closeClient;
  } cases[] = {
      {"declared length below the header", PacketBytes(20, 0x1001), false},
      {"peer closes", "", true},
      {"peer closes inside a packet", PacketBytes(100, 0x1001).substr(0, 70), true},
  };
  for (const Case& c : cases) {
    RawSocket client = ConnectClient(port);
    size_t errors = owner.ErrorCount();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.SendAll(c.bytes)) << c.name;
    }
    if (c.closeClient) {
      client.Close();
    } else {
      EXPECT_TRUE(client.SeesClose()) << c.name;
    }
    EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() == 1; })) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return owner.ErrorCount() == errors + 1; })) << c.name;
  }
  std::lock_guard<std::mutex> lock(owner.mutex);
  EXPECT_TRUE(owner.packets.empty());
  for (const auto& [kind, addr] : owner.errors) {
    EXPECT_EQ(CTcpSocket::kErrorTcpConnection, kind);
    EXPECT_TRUE(addr.IsTcp());
  }
}

TEST_F(TransmitterTest, PortTakenByAnotherSocketMovesTheListenerToTheNextPort) {
  for (int type : {CTransmitter::kListenTcp, CTransmitter::kListenUdp}) {
    RawSocket taken = RawSocket::Bind(type == CTransmitter::kListenUdp ? SOCK_DGRAM : SOCK_STREAM);
    ASSERT_GE(taken.fd(), 0);
    uint16_t busy = taken.Port();
    uint16_t got = tx->AddListen(busy, "127.0.0.1", type);
    EXPECT_GT(got, busy) << "type " << type;
    EXPECT_LT(got, busy + CTransmitter::kBindAttempts) << "type " << type;
  }
  EXPECT_EQ(0, tx->AddListen(0, "not-an-ip", CTransmitter::kListenTcp));
  EXPECT_EQ(0, tx->AddListen(0, "127.0.0.1", CTransmitter::kListenFile));
}

TEST_F(TransmitterTest, ConnectionSilentForMoreThan60SecondsIsDropped) {
  tovrek::test::ManualClock clock;
  uint16_t port = StartWithTcpListener();
  RawSocket c = ConnectClient(port);
  CInetAddr client("127.0.0.1", c.Port());
  client.SetTcp();
  clock.Advance(CTransmitter::kIdleLimitMs);
  uint32_t runs = tx->HousekeepingRuns();
  tx->RequestHousekeeping();
  ASSERT_TRUE(WaitUntil([&] { return tx->HousekeepingRuns() > runs; }));
  EXPECT_TRUE(tx->FindSocket(client)) << "dropped at exactly the limit";
  clock.Advance(1);
  tx->RequestHousekeeping();
  EXPECT_TRUE(c.SeesClose());
  EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() == 1; }));
}

TEST_F(TransmitterTest, The3001stQueuedMessageIsRefusedAndTheQueueStillDrains) {
  RawSocket server = RawSocket::Bind(SOCK_STREAM);
  CInetAddr to("127.0.0.1", server.Port());
  // The loop is not running yet, so nothing leaves the queue.
  for (size_t i = 0; i < CTransmitter::kMaxOutputMessages; ++i) ASSERT_EQ(0, tx->SendTo(MakePacket(kPing), to, 0));
  EXPECT_EQ(-1, tx->SendTo(MakePacket(kPing), to, 0));
  EXPECT_EQ(CTransmitter::kMaxOutputMessages, tx->OutputQueueSize());

  ASSERT_EQ(0, tx->TransUdpTask());
  RawSocket conn(::accept(server.fd(), nullptr, nullptr));
  ASSERT_GE(conn.fd(), 0);
  std::string got = conn.Read(CTransmitter::kMaxOutputMessages * 48);
  EXPECT_EQ(CTransmitter::kMaxOutputMessages * 48, got.size());
  EXPECT_EQ(0u, tx->OutputQueueSize());
  // Every message went over the one connection opened by the first: no other connection
  // waits to be accepted.
  pollfd p{server.fd(), POLLIN, 0};
  EXPECT_EQ(0, ::poll(&p, 1, 0));
}

TEST_F(TransmitterTest, RefusedConnectIsReportedToTheQueuingTaskAndTheOwner) {
  RawSocket closed = RawSocket::Bind(SOCK_STREAM);
  CInetAddr to("127.0.0.1", closed.Port());
  closed.Close();  // nobody listens there any more
  ASSERT_EQ(0, tx->TransUdpTask());

  // A task queues the message, so the failure comes back to it as a socket message.
  struct Seen {
    std::mutex m;
    std::vector<TeeMsg> msgs;
  } seen;
  struct Ctx {
    CTransmitter* tx;
    CInetAddr to;
    Seen* seen;
  } ctx{tx.get(), to, &seen};
  auto body = [](TeeMsg* msg, void* user) -> int {
    auto* c = static_cast<Ctx*>(user);
    if (msg->event == TEE_EVENT_TASK_INIT) c->tx->SendTo(MakePacket(kPing), c->to, 0);
    if (msg->event == TEE_NET_SOCKET_MSG) {
      std::lock_guard<std::mutex> lock(c->seen->m);
      c->seen->msgs.push_back(*msg);
    }
    tee_msg_free(msg);
    return 0;
  };
  uint32_t task = tee_task_create_auto("ConnectTest", body, &ctx, 0, 10);
  ASSERT_NE(0u, task);
  EXPECT_TRUE(WaitUntil([&] { return owner.ErrorCount() == 1; }));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(seen.m);
    return seen.msgs.size() == 1;
  }));
  tee_task_stop(task);
  {
    std::lock_guard<std::mutex> lock(seen.m);
    ASSERT_EQ(1u, seen.msgs.size());
    EXPECT_EQ(static_cast<uint32_t>(CTcpSocket::kErrorTcpConnection), seen.msgs[0].code);
    EXPECT_EQ(to.GetIp(), seen.msgs[0].param1);
    EXPECT_EQ(to.GetPort(), seen.msgs[0].param2);
  }
  EXPECT_TRUE(owner.errors[0].second.IsTcp());
  EXPECT_EQ(to.GetPort(), owner.errors[0].second.GetPort());
  EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() == 0; }));
}

TEST_F(TransmitterTest, ReplyOfManyBuffersSurvivesPartialWrites) {
  // The reply (a header and a 4 MiB block as one pair, twice) is far larger than the
  // socket buffers, so sending stops on would-block and resumes on write readiness.
  constexpr uint32_t kBlock = 4u << 20;
  owner.onPacket = [&](CBaseSocket* conn, const std::string&) {
    for (int i = 0; i < 2; ++i) {
      auto head = tovrek::MakeRef<RingBuffer>();
      head->AddU32(static_cast<uint32_t>(i));
      auto block = tovrek::MakeRef<RingBuffer>();
      std::string fill(kBlock, static_cast<char>('a' + i));
      block->Add(fill.data(), kBlock);
      conn->QueueBuffers(head, block, true);
    }
    return 0;
  };
  uint16_t port = StartWithTcpListener();
  RawSocket c = ConnectClient(port);
  ASSERT_TRUE(c.SendAll(PacketBytes(48, kPing)));
  std::string got = c.Read(2 * (4 + kBlock), 10000);
  ASSERT_EQ(2 * (4 + kBlock), got.size());
  EXPECT_EQ(std::string("\0\0\0\0", 4), got.substr(0, 4));
  EXPECT_EQ(std::string(kBlock, 'a'), got.substr(4, kBlock));
  EXPECT_EQ(std::string("\0\0\0\1", 4), got.substr(4 + kBlock, 4));
  EXPECT_EQ(std::string(kBlock, 'b'), got.substr(8 + kBlock));
}

TEST_F(TransmitterTest, HttpRequestAskingToCloseGetsItsReplyThenTheClose) {
  owner.onHttp = [](CHttpSocket* conn) {
    auto reply = tovrek::MakeRef<RingBuffer>();
    reply->AddPrintf("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    conn->QueueBuffers(reply, nullptr, true);
    return 0;
  };
  uint16_t port = StartWithTcpListener(CTransmitter::kListenHttp);
  RawSocket c = ConnectClient(port);
  ASSERT_TRUE(c.SendAll("GET /status HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c.SendAll("Connection: close\r\n\r\n"));
  std::string want = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(want, c.Read(want.size() + 1));  // the read ends at the close, not at the size
  std::lock_guard<std::mutex> lock(owner.mutex);
  ASSERT_EQ(1u, owner.httpHeads.size());
  EXPECT_EQ("GET /status HTTP/1.1", owner.httpHeads[0]);
}

TEST_F(TransmitterTest, DatagramsAreDispatchedAndPacketsSentOverUdp) {
  uint16_t port = tx->AddListen(0, "127.0.0.1", CTransmitter::kListenUdp);
  ASSERT_NE(0, port);
  ASSERT_EQ(0, tx->TransUdpTask());
  RawSocket peer = RawSocket::Bind(SOCK_DGRAM);
  CInetAddr node("127.0.0.1", port);
  std::string ping = PacketBytes(48, kPing);
  ASSERT_EQ(48, ::sendto(peer.fd(), ping.data(), ping.size(), 0, node.SockAddr(), CInetAddr::SockAddrLen()));
  ASSERT_TRUE(WaitUntil([&] { return owner.PacketCount() == 1; }));
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(ping, owner.packets[0].bytes);
    EXPECT_EQ(CTransmitterOwner::kProtoUdp, owner.packets[0].protocol);
    EXPECT_EQ(peer.Port(), owner.packets[0].from.GetPort());
    EXPECT_FALSE(owner.packets[0].from.IsTcp());
  }

  // Loopback keeps the order of datagrams, so what is refused shows as the next datagram
  // being the one sent after it.
  tovrek::test::ManualClock clock(5000);
  CInetAddr to("127.0.0.1", peer.Port());
  EXPECT_EQ(0, tx->SendTo(MakePacket(kPing), to, CTransmitter::kProtoUdp, 4999));  // deadline passed
  EXPECT_EQ(0, tx->SendTo(MakePacket(kPong), to, CTransmitter::kProtoUdp, 5000));
  CInetAddr unknownLocal("127.0.0.1", 1);
  EXPECT_EQ(-1, tx->SendTo(MakePacket(kPong), to, CTransmitter::kProtoUdp, 0, &unknownLocal));
  char buf[2048];
  pollfd p{peer.fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 3000));
  ASSERT_EQ(48, ::recv(peer.fd(), buf, sizeof buf, 0));
  EXPECT_EQ(kPong, tovrek::test::TypeOf(std::string(buf, 48))) << "the expired packet went out";

  // Raw datagrams beyond 1500 bytes are refused, 1500 go out.
  std::string raw(1501, 'r');
  tx->DefaultUdpSocket()->SendData(reinterpret_cast<const uint8_t*>(raw.data()), 1501, to);
  tx->DefaultUdpSocket()->SendData(reinterpret_cast<const uint8_t*>(raw.data()), 1500, to);
  ASSERT_EQ(1, ::poll(&p, 1, 3000));
  EXPECT_EQ(1500, ::recv(peer.fd(), buf, sizeof buf, 0));
}

// A block leaves as a run of data packets in batches: more than one batch's worth must
// arrive whole, in order, each packet one datagram.
TEST_F(TransmitterTest, BatchedUdpSendDeliversEveryPacketInOrder) {
  ASSERT_NE(0, tx->AddListen(0, "127.0.0.1", CTransmitter::kListenUdp));
  RawSocket peer = RawSocket::Bind(SOCK_DGRAM);
  const CInetAddr to("127.0.0.1", peer.Port());
  constexpr size_t kCount = CUdpSocket::kSendBatch * 2 + 5;
  std::vector<tovrek::Ref<CPacketBase>> packets;
  for (size_t i = 0; i < kCount; ++i) {
    packets.push_back(MakePacket(kPing));
    packets.back()->nParam1 = static_cast<uint32_t>(i);
  }
  packets[7] = nullptr;  // a hole in the run is skipped, not sent as garbage
  EXPECT_EQ(static_cast<int>(kCount - 1), tx->SendUdpBatch(packets.data(), packets.size(), to));
  char buf[2048];
  for (size_t i = 0; i < kCount; ++i) {
    if (i == 7) continue;
    pollfd p{peer.fd(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 3000)) << "packet " << i;
    ASSERT_EQ(48, ::recv(peer.fd(), buf, sizeof buf, 0));
    CPacketBase got;
    CBufferBase in(buf, 48);
    ASSERT_EQ(0, got.FromBuffer(in));
    EXPECT_EQ(i, got.nParam1);
  }
  pollfd p{peer.fd(), POLLIN, 0};
  EXPECT_EQ(0, ::poll(&p, 1, 50)) << "more datagrams than packets";
}

// Datagrams the kernel drops because the socket's queue is full are reported to the owner
// (the kernel stamps its running count on the next datagram it queues): every datagram sent
// is either dispatched or counted.
TEST_F(TransmitterTest, DatagramsTheKernelDropsOnAFullQueueAreCounted) {
  // Shared with the hook, which the loop thread may still run after this body ends.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool inHook = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  owner.onPacket = [gate](CBaseSocket*, const std::string&) {
    std::unique_lock<std::mutex> lock(gate->m);
    gate->inHook = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&gate] { return gate->release; });
    return 0;
  };
  const uint16_t port = tx->AddListen(0, "127.0.0.1", CTransmitter::kListenUdp);
  ASSERT_NE(0, port);
  ASSERT_EQ(0, tx->TransUdpTask());
  RawSocket peer = RawSocket::Bind(SOCK_DGRAM);
  const CInetAddr node("127.0.0.1", port);
  const std::string datagram = PacketBytes(1400, kPing);
  auto send = [&] {
    return ::sendto(peer.fd(), datagram.data(), datagram.size(), 0, node.SockAddr(), CInetAddr::SockAddrLen()) ==
           static_cast<ssize_t>(datagram.size());
  };
  ASSERT_TRUE(send());
  {
    std::unique_lock<std::mutex> lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->inHook; }));
  }
  // The loop is held in the first dispatch: far more than the 8 MiB queue holds.
  uint64_t sent = 1;
  for (int i = 0; i < 20000; ++i) sent += send() ? 1 : 0;
  {
    // The hook stays (the loop thread reads it); released, it returns at once.
    std::lock_guard<std::mutex> lock(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  // Once the queue is read, one more datagram brings the final count.
  EXPECT_TRUE(WaitUntil([&] {
    if (owner.PacketCount() + owner.receiveDrops.load() == sent) return true;
    if (send()) ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }));
  EXPECT_GT(owner.receiveDrops.load(), 0u);
  EXPECT_EQ(owner.PacketCount() + owner.receiveDrops.load(), sent);
}

// Small kernel buffers lose datagrams at full rate on loopback whenever the loop thread is
// busy for a moment. The size read back is twice what the kernel granted.
TEST_F(TransmitterTest, UdpSocketGetsLargeKernelBuffers) {
  ASSERT_NE(0, tx->AddListen(0, "127.0.0.1", CTransmitter::kListenUdp));
  const int fd = tx->DefaultUdpSocket()->Handle();
  auto granted = [fd](int option) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, option, &v, &len));
    return v / 2;
  };
  auto cap = [](const char* file) {
    long v = 0;
    if (FILE* f = std::fopen(file, "r")) {
      if (std::fscanf(f, "%ld", &v) != 1) v = 0;
      std::fclose(f);
    }
    return v;
  };
  // Without the privilege to pass the system cap, the cap is what there is.
  const bool privileged = geteuid() == 0;
  const long rcv = privileged ? CUdpSocket::kRecvBufferBytes
                              : std::min<long>(CUdpSocket::kRecvBufferBytes, cap("/proc/sys/net/core/rmem_max"));
  const long snd = privileged ? CUdpSocket::kSendBufferBytes
                              : std::min<long>(CUdpSocket::kSendBufferBytes, cap("/proc/sys/net/core/wmem_max"));
  EXPECT_GE(granted(SO_RCVBUF), rcv);
  EXPECT_GE(granted(SO_SNDBUF), snd);
  EXPECT_GE(CUdpSocket::kRecvBufferBytes, 4 << 20);
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(TransmitterTest, OnePeerCannotHoldMoreThanItsShareOfConnections) {
  uint16_t port = StartWithTcpListener();
  std::vector<RawSocket> clients;
  for (size_t i = 0; i < CTransmitter::kMaxAcceptedPerPeer; ++i) clients.push_back(ConnectClient(port));
  RawSocket extra = RawSocket::Connect(port);
  ASSERT_GE(extra.fd(), 0);
  EXPECT_TRUE(extra.SeesClose());
  EXPECT_EQ(1 + CTransmitter::kMaxAcceptedPerPeer, tx->SocketCount());
  // Another address is still served, and so is this one once a connection went away.
  RawSocket other(::socket(AF_INET, SOCK_STREAM, 0));
  CInetAddr from("127.0.0.2", 0), to("127.0.0.1", port);
  ASSERT_EQ(0, ::bind(other.fd(), from.SockAddr(), CInetAddr::SockAddrLen()));
  ASSERT_EQ(0, ::connect(other.fd(), to.SockAddr(), CInetAddr::SockAddrLen()));
  ASSERT_TRUE(WaitUntil([&] { return tx->SocketCount() == 2 + CTransmitter::kMaxAcceptedPerPeer; }));
  clients.back().Close();
  ASSERT_TRUE(WaitUntil([&] { return tx->SocketCount() == 1 + CTransmitter::kMaxAcceptedPerPeer; }));
  RawSocket again = ConnectClient(port);
}

// Connections are shared between addresses: each gets a share of what the node can hold,
// the last slots wait for addresses that hold none, and a full house makes room at the
// address holding the most, so a crowd from a few addresses never locks a newcomer out.
TEST_F(TransmitterTest, ConnectionsAreSharedBetweenAddressesWithAReserveForNewcomers) {
  const TransportLimits saved = GetTransportLimits();
  TransportLimits small = saved;
  small.maxAcceptedConnections = 32;  // a share of 4 per address, the last 4 for newcomers
  SetTransportLimits(small);
  const uint16_t port = StartWithTcpListener();
  auto from = [&](int host) {
    RawSocket c(::socket(AF_INET, SOCK_STREAM, 0));
    const CInetAddr local(("127.0.0." + std::to_string(host)).c_str(), 0), to("127.0.0.1", port);
    EXPECT_EQ(0, ::bind(c.fd(), local.SockAddr(), CInetAddr::SockAddrLen()));
    EXPECT_EQ(0, ::connect(c.fd(), to.SockAddr(), CInetAddr::SockAddrLen()));
    return c;
  };
  std::vector<RawSocket> held;
  auto accepted = [&](int host) {
    const size_t before = tx->SocketCount();
    held.push_back(from(host));
    return WaitUntil([&] { return tx->SocketCount() == before + 1; });
  };
  auto refused = [&](int host) { return from(host).SeesClose(); };
  // Addresses 2..7 hold 4 each, 8 holds 3 and 9 one: 28, the reserve begins.
  for (int host = 2; host <= 9; ++host) {
    const int n = host == 8 ? 3 : host == 9 ? 1 : 4;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(accepted(host)) << host;
  }
  EXPECT_TRUE(refused(2)) << "a fifth connection of one address";
  EXPECT_TRUE(refused(9)) << "an address with a connection took the reserve";
  for (int host = 10; host <= 13; ++host) ASSERT_TRUE(accepted(host)) << host;  // 32: full
  // A newcomer to a full house: one connection of a busiest address (4) goes.
  const size_t full = tx->SocketCount();
  held.push_back(from(14));
  auto holds = [&](int host) { return tx->AcceptedFrom(CInetAddr(("127.0.0." + std::to_string(host)).c_str(), 0).GetIp()); };
  ASSERT_TRUE(WaitUntil([&] { return holds(14) == 1; })) << "the newcomer was not taken";
  size_t busiest = 0;
  for (int host = 2; host <= 7; ++host) busiest += holds(host);
  EXPECT_EQ(busiest, 23u) << "not one connection of a busiest address made room";
  EXPECT_EQ(tx->SocketCount(), full);
  SetTransportLimits(saved);
}

TEST_F(TransmitterTest, ListenerOutOfDescriptorsWaitsInsteadOfSpinningAndAcceptsLater) {
  uint16_t port = StartWithTcpListener();
  RawSocket client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(client.fd(), 0);
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  // Every descriptor slot taken, so the listener's accept fails for want of one while the
  // client's connection waits in the backlog.
  int highest = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(dir);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  size_t before = tx->SocketCount();
  CInetAddr to("127.0.0.1", port);
  int rc = ::connect(client.fd(), to.SockAddr(), CInetAddr::SockAddrLen());

  // A listener that kept watching a connection it cannot take would be woken again at once
  // and burn a core for as long as the descriptors stay short: it takes its read event off.
  CInetAddr listenAt("127.0.0.1", port);
  listenAt.SetTcp();
  tovrek::Ref<CBaseSocket> listener = tx->FindSocket(listenAt);
  bool paused = listener && WaitUntil([&] { return static_cast<CTcpSocket*>(listener.get())->AcceptPaused(); });

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(paused);
  // Once descriptors are free again the waiting connection is taken (at the latest at the
  // next housekeeping).
  tx->RequestHousekeeping();
  EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() == before + 1; }));
}

TEST(TransmitterThreads, LoopOnlyWorkFromAnotherThreadIsCaughtWhileTheLoopRuns) {
  RecordingOwner owner;
  CTransmitter tx(&owner);
  tx.CheckIdle();  // no loop yet: any thread may
  ASSERT_EQ(0, tx.TransUdpTask());
  ASSERT_TRUE(WaitUntil([&] { return tx.Running(); }));
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tovrek::ConsoleSetOpen(true);  // the complaint goes to the console
        tx.CheckIdle();
      },
      "CheckIdle called off the loop thread");
#endif
  tx.RequestHousekeeping();  // the way other threads ask for it
  tx.Stop();
  tx.CheckIdle();
}

TEST(TransmitterLifecycle, StopLeavesNoThreadDescriptorOrSocket) {
  int fds = CountEntries("/proc/self/fd");
  int threads = tovrek::test::CountThreads();
  for (int round = 0; round < 5; ++round) {
    RecordingOwner owner;
    CTransmitter tx(&owner);
    ASSERT_NE(0, tx.AddListen(0, "127.0.0.1", CTransmitter::kListenUdp));
    uint16_t tcp = tx.AddListen(0, "127.0.0.1", CTransmitter::kListenTcp);
    ASSERT_EQ(0, tx.TransUdpTask());
    RawSocket c = RawSocket::Connect(tcp);
    ASSERT_TRUE(WaitUntil([&] { return tx.SocketCount() == 3; }));
    tx.Stop();
    EXPECT_EQ(0, CBaseSocket::LiveCount());
  }
  EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
  EXPECT_EQ(threads, tovrek::test::CountThreads());
}

}  // namespace
