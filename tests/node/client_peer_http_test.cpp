// The node's own HTTP GETs (seed downloads from a name server): the response body is taken
// once it is complete however it is split, and a seed nobody waits for is kept in the seed
// folder under its name, never under a name that could leave that folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "node/client_peer.h"
#include "protocol/base_http_packet.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A one-connection HTTP server on 127.0.0.1 that answers with a body in three parts.
class SeedServer {
 public:
  SeedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SeedServer() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Serves one request; returns the request head.
  std::string ServeOnce(const std::string& body) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return "";
    int c = ::accept(fd_, nullptr, nullptr);
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const size_t cuts[] = {0, answer.size() - body.size() + 3, answer.size() - 5, answer.size()};
    for (int i = 0; i < 3; ++i) {
      ::send(c, answer.data() + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL);
      std::this_thread::sleep_for(30ms);
    }
    // The node closes once it has the seed.
    p = {c, POLLIN, 0};
    ::poll(&p, 1, 3000);
    ::close(c);
    return head;
  }

  // Takes one connection, waits for `requests` request heads on it, answers the first
  // with `body` and waits for the node to close.
  void AnswerFirstOf(int requests, const std::string& body) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    std::string heads;
    char buf[512];
    auto count = [&] {
      int n = 0;
      for (size_t at = heads.find("\r\n\r\n"); at != std::string::npos; at = heads.find("\r\n\r\n", at + 4)) ++n;
      return n;
    };
    while (count() < requests) {
      p = {c, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      heads.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    p = {c, POLLIN, 0};
    ::poll(&p, 1, 3000);
    ::close(c);
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class ClientPeerHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    tee_reset_program_dir();
  }
  void TearDown() override {
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  tovrek::test::TempDir home_;
};

TEST_F(ClientPeerHttpTest, SeedArrivingInPiecesIsStoredOnceUnderItsOwnName) {
  CClientPeer node("127.0.0.1");
  node.AddPort(0, CSysPeer::kPortUdp);
  ASSERT_EQ(node.Initialize(), 0);
  ASSERT_EQ(node.StartTransmitter(), 0);
  const std::string name = "12-00112233445566778899AABBCCDDEEFF00112233";
  const std::string body(3000, 's');

  SeedServer server;
  CInetAddr to(INADDR_LOOPBACK, server.port());
  to.SetTcp();
  node.SendNetPacket(tovrek::MakeRef<CBaseHttpPacket>("/seed/" + name, "127.0.0.1", "TovRek", true), to,
                     CSysPeer::kProtoHttp);
  EXPECT_NE(server.ServeOnce(body).find("GET /seed/" + name), std::string::npos);
  const fs::path seed = home_ / ("seed/" + name);
  for (int i = 0; i < 100 && !fs::exists(seed); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(seed));
  EXPECT_EQ(fs::file_size(seed), body.size());

  // A request path whose name is no seed name is not written anywhere.
  SeedServer other;
  CInetAddr to2(INADDR_LOOPBACK, other.port());
  to2.SetTcp();
  node.SendNetPacket(tovrek::MakeRef<CBaseHttpPacket>("/seed/../escaped", "127.0.0.1", "TovRek", true), to2,
                     CSysPeer::kProtoHttp);
  other.ServeOnce(body);
  node.Stop();
  EXPECT_FALSE(fs::exists(home_ / "escaped"));
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "seed"), fs::directory_iterator{}), 1);
}

TEST_F(ClientPeerHttpTest, ResponseToTheFirstOfTwoQueuedRequestsKeepsTheFirstName) {
  CClientPeer node("127.0.0.1");
  node.AddPort(0, CSysPeer::kPortUdp);
  ASSERT_EQ(node.Initialize(), 0);
  ASSERT_EQ(node.StartTransmitter(), 0);
  const std::string first = "12-00112233445566778899AABBCCDDEEFF00112233";
  const std::string second = "13-FFEEDDCCBBAA99887766554433221100FFEEDDCC";
  const std::string body(1000, 'a');

  SeedServer server;
  CInetAddr to(INADDR_LOOPBACK, server.port());
  to.SetTcp();
  for (const std::string& name : {first, second}) {
    node.SendNetPacket(tovrek::MakeRef<CBaseHttpPacket>("/seed/" + name, "127.0.0.1", "TovRek", true), to,
                       CSysPeer::kProtoHttp);
  }
  server.AnswerFirstOf(2, body);
  node.Stop();
  EXPECT_TRUE(fs::exists(home_ / ("seed/" + first)));
  EXPECT_FALSE(fs::exists(home_ / ("seed/" + second))) << "the first seed's bytes were stored as the second";
}

TEST_F(ClientPeerHttpTest, SeedThatCannotBeWrittenWholeLeavesNoFileUnderItsName) {
  CClientPeer node("127.0.0.1");
  node.AddPort(0, CSysPeer::kPortUdp);
  ASSERT_EQ(node.Initialize(), 0);
  ASSERT_EQ(node.StartTransmitter(), 0);
  ASSERT_TRUE(fs::create_directories(home_ / "seed"));
  const std::string name = "12-00112233445566778899AABBCCDDEEFF00112233";
  // The disk fills up part way through the seed (a file size limit stands in for it).
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  rlimit small = saved;
  small.rlim_cur = 1000;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));

  SeedServer server;
  CInetAddr to(INADDR_LOOPBACK, server.port());
  to.SetTcp();
  node.SendNetPacket(tovrek::MakeRef<CBaseHttpPacket>("/seed/" + name, "127.0.0.1", "TovRek", true), to,
                     CSysPeer::kProtoHttp);
  server.ServeOnce(std::string(3000, 's'));
  node.Stop();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "seed"), fs::directory_iterator{}), 0)
      << "a cut seed was left behind";
}

}  // namespace
