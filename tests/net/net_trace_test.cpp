// Packet traces: each transmitter reads the switches it was given, and receive-path lines
// that any sender can provoke are throttled.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_trace.h"
#include "net/transmitter.h"
#include "net_test_util.h"
#include "runtime/console_sink.h"
#include "support/manual_clock.h"

namespace {

using tovrek::test::PacketBytes;
using tovrek::test::RawSocket;
using tovrek::test::RecordingOwner;
using tovrek::test::WaitUntil;

constexpr uint16_t kPing = 0x1401;

// Routes console output into a list while alive, opening the console so lines are written at all;
// the destructor closes it before removing the writer.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    tovrek::ConsoleSetWriter([this](tovrek::ConsoleStream, std::string_view text) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.emplace_back(text);
    });
    tovrek::ConsoleSetOpen(true);
  }
  ~ConsoleCapture() {
    tovrek::ConsoleSetOpen(false);
    tovrek::ConsoleSetWriter(nullptr);
  }
  // Counts lines containing needle, each line at most once however often it matches.
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

struct UdpNode {
  explicit UdpNode(tovrek::net::NetTraceSwitches* trace) : tx(&owner, trace) {
    // Port 0 takes a free port, and the loop is started at once, so datagrams sent after
    // construction are read.
    port = tx.AddListen(0, "127.0.0.1", CTransmitter::kListenUdp);
    EXPECT_NE(0, port);
    EXPECT_EQ(0, tx.TransUdpTask());
  }
  // owner is declared before tx, so it is built first and outlives the transmitter that points at
  // it.
  RecordingOwner owner;
  CTransmitter tx;
  uint16_t port = 0;
};

void SendDatagram(const RawSocket& from, uint16_t port, const std::string& bytes) {
  CInetAddr to("127.0.0.1", port);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            ::sendto(from.fd(), bytes.data(), bytes.size(), 0, to.SockAddr(), CInetAddr::SockAddrLen()));
}

TEST(NetTrace, ATransmitterTracesByTheSwitchesItWasGiven) {
  ConsoleCapture console;
  tovrek::net::NetTraceSwitches own;
  UdpNode node(&own);
  RawSocket peer = RawSocket::Bind(SOCK_DGRAM);
  // The process default is not this transmitter's business...
  tovrek::net::DefaultNetTraceSwitches().recv.store(1);
  SendDatagram(peer, node.port, PacketBytes(48, kPing));
  ASSERT_TRUE(WaitUntil([&] { return node.owner.PacketCount() == 1; }));
  tovrek::net::DefaultNetTraceSwitches().recv.store(0);
  // ...its own switches are.
  own.recv.store(CInetAddr("127.0.0.1", 0).GetIp());
  SendDatagram(peer, node.port, PacketBytes(48, kPing));
  ASSERT_TRUE(WaitUntil([&] { return node.owner.PacketCount() == 2; }));
  EXPECT_EQ(1u, console.Count("[RECV:UDP:127.0.0.1:"));
}

TEST(NetTrace, AFloodOfOversizedDatagramsPrintsAFewLinesAndCountsTheRest) {
  // The manual clock holds time still, so all 50 datagrams fall in one second: 5 lines print and
  // 45 are held back.
  tovrek::test::ManualClock clock;
  ConsoleCapture console;
  UdpNode node(nullptr);
  RawSocket peer = RawSocket::Bind(SOCK_DGRAM);
  const std::string big = PacketBytes(1600, kPing);
  for (int i = 0; i < 50; ++i) SendDatagram(peer, node.port, big);
  ASSERT_TRUE(WaitUntil([&] { return node.owner.PacketCount() == 50; }));
  EXPECT_EQ(5u, console.Count("Udp Recv:1600"));
  // The next second's first line says how many were held back.
  clock.Advance(1000);
  SendDatagram(peer, node.port, big);
  ASSERT_TRUE(WaitUntil([&] { return node.owner.PacketCount() == 51; }));
  EXPECT_EQ(1u, console.Count("(45 similar lines held back)"));
  EXPECT_EQ(6u, console.Count("Udp Recv:1600"));
}

}  // namespace
