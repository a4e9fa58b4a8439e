// Limits that keep crowds of hostile connections from growing the node or locking honest
// peers out: the partial-frame budget, the deadlines for a packet or head once started,
// the cap on accepted connections and the descriptor reserve.
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/tcp_socket.h"
#include "net/transmitter.h"
#include "net/transport_limits.h"
#include "net_test_util.h"
#include "support/manual_clock.h"

namespace {

using tovrek::test::PacketBytes;
using tovrek::test::RawSocket;
using tovrek::test::RecordingOwner;
using tovrek::test::WaitUntil;

constexpr uint16_t kPing = 0x1401;

class TransportLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetTransportLimits();
    tx = std::make_unique<CTransmitter>(&owner);
    ASSERT_TRUE(tx->Valid());
  }
  void TearDown() override {
    tx.reset();
    SetTransportLimits(saved_);
  }
  uint16_t Start(int type = CTransmitter::kListenTcp) {
    uint16_t port = tx->AddListen(0, "127.0.0.1", type);
    EXPECT_NE(0, port);
    EXPECT_EQ(0, tx->TransUdpTask());
    return port;
  }
  RawSocket ConnectClient(uint16_t port) {
    RawSocket c = RawSocket::Connect(port);
    EXPECT_GE(c.fd(), 0);
    EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(Accepted(c)); }));
    return c;
  }
  // The accepted connection of a client, as the transmitter files it.
  tovrek::Ref<CBaseSocket> Accepted(const RawSocket& c) {
    CInetAddr addr("127.0.0.1", c.Port());
    addr.SetTcp();
    return tx->FindSocket(addr);
  }
  // Sends bytes once the manual clock moved on, and waits until the loop has read them (the
  // read stamps the connection with the new time).
  void SendAndWaitRead(tovrek::test::ManualClock& clock, const RawSocket& c, const std::string& bytes) {
    clock.Advance(1);
    ASSERT_TRUE(c.SendAll(bytes));
    tovrek::Ref<CBaseSocket> s = Accepted(c);
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitUntil([&] { return s->IdleTime() == 0; }));
  }
  void Housekeep() {
    uint32_t runs = tx->HousekeepingRuns();
    tx->RequestHousekeeping();
    ASSERT_TRUE(WaitUntil([&] { return tx->HousekeepingRuns() > runs; }));
  }

  TransportLimits saved_;
  RecordingOwner owner;
  std::unique_ptr<CTransmitter> tx;
};

TEST_F(TransportLimitsTest, ManyConnectionsTricklingLargeFramesStayWithinThePartialFrameBudget) {
  constexpr uint64_t kBudget = 1u << 20;
  TransportLimits limits = GetTransportLimits();
  limits.partialFrameBudget = kBudget;
  SetTransportLimits(limits);
  uint16_t port = Start();
  // Each declares a 4 MiB packet and sends its first 100 KiB: at most ten fit the budget.
  std::string start = PacketBytes(4u << 20, kPing).substr(0, 100u << 10);
  std::vector<RawSocket> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(RawSocket::Connect(port));
    ASSERT_TRUE(clients.back().SendAll(start));
  }
  EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() <= 1 + 10; })) << tx->SocketCount();
  EXPECT_LE(CTcpSocket::PartialFrameBytes(), kBudget);
  int closed = 0;
  for (RawSocket& c : clients) closed += c.SeesClose(20) ? 1 : 0;
  EXPECT_GE(closed, 14);

  // Whole packets hold nothing and still pass while the budget is used up.
  RawSocket honest = ConnectClient(port);
  ASSERT_TRUE(honest.SendAll(PacketBytes(48, kPing)));
  EXPECT_TRUE(WaitUntil([&] { return owner.PacketCount() == 1; }));

  // What the closed and remaining connections held is given back.
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return tx->SocketCount() == 2; }));
  EXPECT_EQ(0u, CTcpSocket::PartialFrameBytes());
}

TEST_F(TransportLimitsTest, ConnectionsThatNeverFinishWhatTheyStartedAreClosedAtTheirDeadline) {
  tovrek::test::ManualClock clock;
  const TransportLimits limits = GetTransportLimits();
  const std::string packet = PacketBytes(100, kPing);
  struct Case {
    const char* name;
    int listener;
    // Sent at the start, then after `wait` ms; the connection is then looked at after
    // another `wait` ms.
    std::string first, second;
    uint32_t wait;
    bool closed;
  } cases[] = {
      {"a packet trickled byte by byte", CTransmitter::kListenTcp, packet.substr(0, 10), packet.substr(10, 1),
       limits.frameDeadlineMs / 2 + 1, true},
      {"a packet that completes restarts the clock for the next", CTransmitter::kListenTcp, packet.substr(0, 10),
       packet.substr(10) + packet.substr(0, 10), limits.frameDeadlineMs / 2 + 1, false},
      {"an HTTP head trickled line by line", CTransmitter::kListenHttp, "GET / HTTP/1.1\r\n", "Host: x\r\n",
       limits.headDeadlineMs / 2 + 1, true},
      {"a packet under way as long as a head may take", CTransmitter::kListenTcp, packet.substr(0, 10),
       packet.substr(10, 1), limits.headDeadlineMs / 2 + 1, false},
  };
  uint16_t tcp = tx->AddListen(0, "127.0.0.1", CTransmitter::kListenTcp);
  uint16_t http = tx->AddListen(0, "127.0.0.1", CTransmitter::kListenHttp);
  ASSERT_EQ(0, tx->TransUdpTask());
  for (const Case& c : cases) {
    RawSocket client = ConnectClient(c.listener == CTransmitter::kListenTcp ? tcp : http);
    SendAndWaitRead(clock, client, c.first);
    clock.Advance(c.wait);
    SendAndWaitRead(clock, client, c.second);
    Housekeep();
    ASSERT_TRUE(Accepted(client)) << c.name << ": closed too early";
    clock.Advance(c.wait);
    Housekeep();
    // Never idle for long: only the deadline can close it.
    EXPECT_EQ(c.closed, !Accepted(client)) << c.name;
    EXPECT_EQ(c.closed, client.SeesClose(c.closed ? 3000 : 0)) << c.name;
  }
}

TEST_F(TransportLimitsTest, AFullHouseClosesItsStalestConnectionOrRefusesTheNewcomer) {
  tovrek::test::ManualClock clock;
  rlimit fds{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &fds));
  struct Case {
    const char* name;
    uint32_t maxAccepted;
    uint32_t reserved;  // descriptors kept back; the whole table puts every accept in it
    bool busyClients;   // the clients delivered a packet each
  } cases[] = {
      {"cap, stalled clients", 3, 0, false},
      {"cap, busy clients", 3, 0, true},
      {"descriptor reserve, stalled clients", 0, static_cast<uint32_t>(fds.rlim_cur), false},
      {"descriptor reserve, busy clients", 0, static_cast<uint32_t>(fds.rlim_cur), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits limits = GetTransportLimits();
    limits.maxAcceptedConnections = 3;
    limits.reservedDescriptors = 0;
    SetTransportLimits(limits);
    tx = std::make_unique<CTransmitter>(&owner);
    uint16_t port = Start();
    std::vector<RawSocket> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(ConnectClient(port));
      if (c.busyClients) SendAndWaitRead(clock, clients.back(), PacketBytes(48, kPing));
      clock.Advance(100);
    }
    limits.maxAcceptedConnections = c.maxAccepted;
    limits.reservedDescriptors = c.reserved;
    SetTransportLimits(limits);

    RawSocket newcomer = RawSocket::Connect(port);
    ASSERT_GE(newcomer.fd(), 0);
    if (c.busyClients) {
      EXPECT_TRUE(newcomer.SeesClose());
      for (RawSocket& old : clients) EXPECT_TRUE(Accepted(old));
    } else {
      // The oldest client that never delivered anything makes room.
      EXPECT_TRUE(clients[0].SeesClose());
      EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(Accepted(newcomer)); }));
      EXPECT_TRUE(Accepted(clients[1]));
      EXPECT_TRUE(Accepted(clients[2]));
    }
    EXPECT_EQ(3u, tx->AcceptedCount());
    tx.reset();
  }
}

}  // namespace
