// `tovrek node` processes on 127.0.0.2 and 127.0.0.3, driven from the outside over real
// loopback sockets: pings, NAT commands, TCP framing and clean stops (the engine's port
// fallback for library hosts is tested in tests/api).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "node_wire.h"
#include "protocol/message_type.h"

using namespace std::chrono_literals;
using tovrek::test::Bytes;
using tovrek::test::NextPingPong;
using tovrek::test::NodeProcess;
using tovrek::test::IpOf;
using tovrek::test::UdpEndpoint;

namespace {

// A TCP connection from ip:port (so a UDP endpoint on the same port gets the answers).
int ConnectFrom(const char* ip, uint16_t localPort, const char* toIp, uint16_t toPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  a.sin_port = htons(localPort);
  inet_pton(AF_INET, ip, &a.sin_addr);
  b.sin_port = htons(toPort);
  inet_pton(AF_INET, toIp, &b.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NodeCli, PingIsAnsweredWithTheNodesIdentityOnlyForTheRightValue) {
  NodeProcess node("127.0.0.2", tovrek::test::NodeBasePort(0));
  ASSERT_TRUE(node.ready()) << node.output();
  UdpEndpoint client("127.0.0.1");
  ASSERT_TRUE(client.ok());

  ASSERT_TRUE(client.SendTo(tovrek::test::PingBytes(1234), "127.0.0.2", node.ports().udp));
  sockaddr_in from{};
  auto pong = NextPingPong(client, 3s, &from);
  ASSERT_TRUE(pong) << node.output();
  EXPECT_EQ(pong->type, TEE_PEER_PONG);
  EXPECT_EQ(pong->seq, 1234u);
  EXPECT_EQ(pong->peer.guid.pubip, IpOf("127.0.0.2"));  // the lock IP is the node's address
  EXPECT_EQ(pong->peer.guid.priip, IpOf("127.0.0.2"));
  EXPECT_EQ(pong->peer.priUdpPort, node.ports().udp);
  EXPECT_EQ(pong->peer.priTcpPort, node.ports().tcp);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), IpOf("127.0.0.2"));
  EXPECT_EQ(ntohs(from.sin_port), node.ports().udp);

  // The node answers in order, so an answer to the 4321 ping would come before the one to
  // the 1234 ping behind it.
  ASSERT_TRUE(client.SendTo(tovrek::test::PingBytes(4321), "127.0.0.2", node.ports().udp));
  ASSERT_TRUE(client.SendTo(tovrek::test::PingBytes(1234), "127.0.0.2", node.ports().udp));
  auto next = NextPingPong(client, 3s);
  ASSERT_TRUE(next) << node.output();
  EXPECT_EQ(next->seq, 1234u) << "a ping with another value is ignored";

  EXPECT_EQ(node.Stop(), 0) << node.output();
  EXPECT_NE(node.output().find("node stopped"), std::string::npos) << node.output();
}

TEST(NodeCli, NatCommandFromATrackerMakesTheNodePingThePeer) {
  UdpEndpoint tracker("127.0.0.1");
  ASSERT_TRUE(tracker.ok());
  const std::string trackerArg = "127.0.0.1:" + std::to_string(tracker.port());
  NodeProcess a("127.0.0.2", tovrek::test::NodeBasePort(1), {"--tracker", trackerArg});
  NodeProcess b("127.0.0.3", tovrek::test::NodeBasePort(1));
  ASSERT_TRUE(a.ready()) << a.output();
  ASSERT_TRUE(b.ready()) << b.output();

  // The named peer is this test: it gets the opening ping, carrying node A's identity.
  UdpEndpoint peer("127.0.0.4");
  ASSERT_TRUE(tracker.SendTo(tovrek::test::NatCmdBytes(IpOf("127.0.0.4"), peer.port()), "127.0.0.2", a.ports().udp));
  sockaddr_in from{};
  auto ping = NextPingPong(peer, 3s, &from);
  ASSERT_TRUE(ping) << a.output();
  EXPECT_EQ(ping->type, TEE_PEER_PING);
  EXPECT_EQ(ping->seq, 1234u);
  EXPECT_EQ(ping->peer.guid.pubip, IpOf("127.0.0.2"));
  EXPECT_EQ(ntohs(from.sin_port), a.ports().udp);

  // The named peer is node B: B answers A's ping with a pong, which A reports.
  ASSERT_TRUE(tracker.SendTo(tovrek::test::NatCmdBytes(IpOf("127.0.0.3"), b.ports().udp), "127.0.0.2", a.ports().udp));
  EXPECT_TRUE(a.WaitFor("UnProcessed Message:0x1402", 3s)) << a.output();

  // A command from anyone but a tracker of the node is refused.
  UdpEndpoint stranger("127.0.0.5");
  ASSERT_TRUE(stranger.SendTo(tovrek::test::NatCmdBytes(IpOf("127.0.0.4"), peer.port()), "127.0.0.2", a.ports().udp));
  // The refusal is decided before any ping could go out.
  EXPECT_TRUE(a.WaitFor("not one of this node's trackers", 2s)) << a.output();
  EXPECT_FALSE(NextPingPong(peer, 1ms));
}

TEST(NodeCli, TcpPacketsAreFramedOnceEachAndALyingLengthClosesTheConnection) {
  NodeProcess node("127.0.0.2", tovrek::test::NodeBasePort(2));
  ASSERT_TRUE(node.ready()) << node.output();
  // Pongs go over UDP to the address the ping came from: listen on the TCP client's port.
  UdpEndpoint answers("127.0.0.1");
  ASSERT_TRUE(answers.ok());
  int fd = ConnectFrom("127.0.0.1", answers.port(), "127.0.0.2", node.ports().tcp);
  ASSERT_GE(fd, 0);

  Bytes two = tovrek::test::PingBytes(1234);
  Bytes one = two;
  two.insert(two.end(), one.begin(), one.end());
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  EXPECT_TRUE(NextPingPong(answers, 3s));
  EXPECT_TRUE(NextPingPong(answers, 3s));
  EXPECT_FALSE(NextPingPong(answers, 300ms)) << "two packets in one segment give two pongs, no more";

  const size_t cuts[] = {0, 20, 60, one.size()};  // header split, then the body in two
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::send(fd, one.data() + cuts[i], cuts[i + 1] - cuts[i], 0), static_cast<ssize_t>(cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(NextPingPong(answers, 3s));
  EXPECT_FALSE(NextPingPong(answers, 300ms)) << "one packet over three segments gives one pong";

  Bytes liar = tovrek::test::HeaderBytes(TEE_PEER_PING, 0x100, 10, 0);  // declares less than a header
  ASSERT_EQ(::send(fd, liar.data(), liar.size(), 0), static_cast<ssize_t>(liar.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the node closes the connection";
  ::close(fd);
}

}  // namespace
