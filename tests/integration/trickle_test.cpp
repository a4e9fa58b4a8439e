// A node under a low descriptor limit, crowded by connections from several addresses that
// each started a large packet and then went quiet, still takes a new peer's connection and
// answers it: the stalest trickler makes room instead of the newcomer waiting for ever.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "node_wire.h"

namespace {

using namespace std::chrono_literals;
using tovrek::test::Bytes;
using tovrek::test::NodeProcess;

constexpr uint16_t kPing = 0x1401;
constexpr uint32_t kNatPingSeq = 1234;  // the only ping value a node answers

int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A TCP socket bound on `fromIp` (port 0: any) with a non-blocking connect under way to `to`.
int StartConnect(const char* fromIp, uint16_t fromPort, const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from = Addr(fromIp, fromPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitWritable(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLOUT);
}

bool SendAll(int fd, const Bytes& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(Trickle, CrowdOfStalledConnectionsUnderALowDescriptorLimitDoesNotLockANewPeerOut) {
  constexpr int kAddresses = 6;
  constexpr int kPerAddress = 40;  // under the per-address cap; together more than the limit
  constexpr rlim_t kNodeFdLimit = 256;

  NodeProcess node("127.0.0.40", tovrek::test::NodeBasePort(9));
  ASSERT_TRUE(node.ready()) << node.output();
  const rlimit low{kNodeFdLimit, kNodeFdLimit};
  ASSERT_EQ(0, ::prlimit(node.pid(), RLIMIT_NOFILE, &low, nullptr));
  const sockaddr_in tcp = Addr("127.0.0.40", node.ports().tcp);

  // Each trickler declares a 1 MiB packet and sends its header and one byte more.
  Bytes start = tovrek::test::HeaderBytes(kPing, 0x201, 1u << 20, 1);
  Fds tricklers;
  for (int a = 0; a < kAddresses; ++a) {
    std::string ip = "127.0.0." + std::to_string(41 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      int fd = StartConnect(ip.c_str(), 0, tcp);
      if (fd >= 0) tricklers.fds.push_back(fd);
    }
  }
  // Connections beyond the listen backlog complete only when their handshake is retried.
  int sent = 0;
  const auto connectEnd = std::chrono::steady_clock::now() + 4s;
  for (int fd : tricklers.fds) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectEnd - std::chrono::steady_clock::now());
    sent += WaitWritable(fd, static_cast<int>(std::max<int64_t>(left.count(), 1))) && SendAll(fd, start) ? 1 : 0;
  }
  // The node fills its descriptors up to its reserve; wait until it has taken what it will.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  int open = 0;
  for (int last = -1; std::chrono::steady_clock::now() < settle; std::this_thread::sleep_for(100ms)) {
    open = OpenDescriptors(node.pid());
    if (open == last && open > 150) break;
    last = open;
  }
  // More stalled connections than the node has descriptors for, and the node holding a good
  // part of its descriptors with them, each address up to its share (not an exact figure:
  // it closes the stalest to make room, so the count moves while it settles).
  ASSERT_GT(sent, static_cast<int>(kNodeFdLimit) - 64);
  EXPECT_GT(open, static_cast<int>(kNodeFdLimit) / 4);

  // A new peer: a TCP ping from 127.0.0.50; the node answers over UDP to the address and
  // port the connection came from.
  tovrek::test::UdpEndpoint peer("127.0.0.50");
  ASSERT_TRUE(peer.ok());
  Fds legit;
  legit.fds.push_back(StartConnect("127.0.0.50", peer.port(), tcp));
  ASSERT_GE(legit.fds[0], 0);
  ASSERT_TRUE(WaitWritable(legit.fds[0], 3000));
  ASSERT_TRUE(SendAll(legit.fds[0], tovrek::test::PingBytes(kNatPingSeq)));
  auto pong = tovrek::test::NextPingPong(peer, 5s);
  ASSERT_TRUE(pong.has_value()) << "the new peer was not served";
  EXPECT_EQ(kNatPingSeq, pong->seq);

  EXPECT_EQ(0, node.Stop()) << node.output();
}

// The attacker of the first wave, returning: several addresses keep as many trickling HTTP
// connections open as they can and reopen each one the node closes. The node shares its
// connections between addresses and keeps its last ones for newcomers, so every new
// peer's TCP ping is still answered.
TEST(Trickle, AttackerThatReopensItsConnectionsStillLeavesRoomForNewPeers) {
  constexpr int kAddresses = 9;
  constexpr int kPerAddress = 64;
  constexpr rlim_t kNodeFdLimit = 512;
  constexpr int kPings = 7;

  NodeProcess node("127.0.0.60", tovrek::test::NodeBasePort(10));
  ASSERT_TRUE(node.ready()) << node.output();
  const rlimit low{kNodeFdLimit, kNodeFdLimit};
  ASSERT_EQ(0, ::prlimit(node.pid(), RLIMIT_NOFILE, &low, nullptr));
  const sockaddr_in http = Addr("127.0.0.60", node.ports().http);
  const sockaddr_in tcp = Addr("127.0.0.60", node.ports().tcp);

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread attacker([&] {
    struct Conn {
      int fd = -1;
      std::string ip;
      bool started = false;
    };
    std::vector<Conn> conns;
    for (int a = 0; a < kAddresses; ++a) {
      for (int i = 0; i < kPerAddress; ++i) conns.push_back({-1, "127.0.0." + std::to_string(61 + a), false});
    }
    // Bounded by the stop flag (and a hard cap of rounds).
    for (int round = 0; round < 100000 && !stop; ++round) {
      for (Conn& c : conns) {
        if (c.fd < 0) {
          c.fd = StartConnect(c.ip.c_str(), 0, http);
          c.started = false;
          ++reopened;
          continue;
        }
        pollfd p{c.fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) continue;
        char buf[256];
        if ((p.revents & (POLLERR | POLLHUP)) || ((p.revents & POLLIN) && ::recv(c.fd, buf, sizeof buf, 0) <= 0)) {
          ::close(c.fd);
          c.fd = -1;
        } else if ((p.revents & POLLOUT) && !c.started) {
          // A head that never ends: one byte now and then.
          c.started = ::send(c.fd, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL) > 0;
        } else if (c.started && round % 50 == 0) {
          ::send(c.fd, "x", 1, MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
  });
  std::this_thread::sleep_for(5s);  // the crowd settles in

  int answered = 0;
  std::vector<double> waits;
  for (int i = 0; i < kPings; ++i) {
    const std::string ip = "127.0.0." + std::to_string(80 + i);
    tovrek::test::UdpEndpoint peer(ip.c_str());
    ASSERT_TRUE(peer.ok());
    const auto t0 = std::chrono::steady_clock::now();
    Fds legit;
    legit.fds.push_back(StartConnect(ip.c_str(), peer.port(), tcp));
    if (legit.fds[0] < 0 || !WaitWritable(legit.fds[0], 3000) ||
        !SendAll(legit.fds[0], tovrek::test::PingBytes(kNatPingSeq))) {
      continue;
    }
    auto pong = tovrek::test::NextPingPong(peer, 5s);
    if (pong && pong->seq == kNatPingSeq) {
      ++answered;
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::this_thread::sleep_for(500ms);
  }
  const int open = OpenDescriptors(node.pid());
  stop = true;
  attacker.join();
  EXPECT_EQ(answered, kPings);
  std::printf("descriptor attack: %d of %d pings answered (slowest %.0f ms); node at %d of %d descriptors; the "
              "attacker reopened %ld connections\n",
              answered, kPings, waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()), open,
              static_cast<int>(kNodeFdLimit), reopened.load());
  EXPECT_EQ(0, node.Stop()) << node.output();
}

}  // namespace
