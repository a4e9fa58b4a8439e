// `tovrek share` on 127.0.0.2 serving seeds over HTTP to a plain socket client: the exact
// reply head and the stored seed bytes, a kept connection for the next request, and a
// "not found" with a close for a game it does not share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "buffer/buffer_base.h"
#include "content/seed_format.h"
#include "node_process.h"
#include "node_wire.h"
#include "protocol/hash_text.h"
#include "protocol/seed_packets.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tovrek::test::ChildProcess;
using tovrek::test::TempDir;

namespace {

int ConnectTo(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes arrived, the peer closed, or 3 s passed without data.
std::string ReadBytes(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closes the connection within 3 s.
bool ClosedByPeer(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 3000) == 1 && ::recv(fd, &c, 1, 0) == 0;
}

class ShareCli : public ::testing::Test {
 protected:
  void SetUp() override {
    tovrek::test::WriteFile(tmp_ / "game" / "a.txt", "the game's only file");
    std::string out;
    ASSERT_EQ(tovrek::test::RunCommand({TOVREK_BIN, "seed", (tmp_ / "game").string(), "--id", "77"}, &out), 0)
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("TOV://[^&]*&\\d+&([0-9A-F]{40})=77")));
    hash_ = m[1];
    seed_ = tovrek::test::ReadFile(tmp_ / "game" / kSeedStateFile);
    ASSERT_FALSE(seed_.empty());
  }

  // Starts `tovrek share` on 127.0.0.2; the HTTP port it bound, 0 when it did not come up
  // (the UDP port goes to *udp).
  uint16_t StartShare(const std::vector<std::string>& dirs, uint16_t* udp = nullptr) {
    std::vector<std::string> argv = {TOVREK_BIN, "share"};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    for (const char* a : {"--port", "", "--home", "", "--lock-ip", "127.0.0.2"}) argv.push_back(a);
    argv[argv.size() - 5] = std::to_string(tovrek::test::NodeBasePort(5));
    argv[argv.size() - 3] = (tmp_ / "home").string();
    if (!share_.Start(argv) || !share_.WaitForOutput("share ready", 15s)) return 0;
    std::smatch m;
    const std::string out = share_.output();
    if (udp && std::regex_search(out, m, std::regex("udp port (\\d+)"))) *udp = static_cast<uint16_t>(std::stoi(m[1]));
    return std::regex_search(out, m, std::regex("http port (\\d+)")) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
  }

  TempDir tmp_;
  ChildProcess share_;
  std::string hash_;
  std::string seed_;
};

TEST_F(ShareCli, SeedOverHttpHasTheExactHeadAndBytesAndKeepsTheConnection) {
  const uint16_t http = StartShare({(tmp_ / "game").string()});
  ASSERT_NE(http, 0) << share_.output();
  EXPECT_NE(share_.output().find("sharing TOV://game&"), std::string::npos) << share_.output();

  const std::string expected = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: keep-alive\r\n"
                               "Content-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(seed_.size()) + "\r\nServer: TovRek/1.0.0\r\n\r\n" + seed_;
  const int fd = ConnectTo("127.0.0.2", http);
  ASSERT_GE(fd, 0);
  // Twice on one connection: the first answer leaves it open for the next request.
  for (const char* counter : {"", "-2"}) {
    const std::string request = "GET /seed/77-" + hash_ + counter + " HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(ReadBytes(fd, expected.size()), expected) << "request with counter '" << counter << "'";
  }
  ::close(fd);

  // A game it does not share, and a page it does not have (the node's tracker answers
  // that one, as it answers every request that is not for a seed): "not found", a close.
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n";
  for (const auto& [path, tail] : {std::pair<std::string, std::string>{"/seed/78-" + hash_, "\r\n"},
                                   {"/index.html", "Server: TovRek/1.0.0\r\n\r\n"}}) {
    const int other = ConnectTo("127.0.0.2", http);
    ASSERT_GE(other, 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
    ::send(other, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadBytes(other, notFound.size() + tail.size()), notFound + tail) << path;
    EXPECT_TRUE(ClosedByPeer(other)) << path;
    ::close(other);
  }
  EXPECT_EQ(share_.Stop(SIGTERM, 10s), 0) << share_.output();
  EXPECT_NE(share_.output().find("share stopped"), std::string::npos);
}

TEST_F(ShareCli, SeedRequestDatagramIsAnsweredWithTheStoredSeed) {
  uint16_t udp = 0;
  ASSERT_NE(StartShare({(tmp_ / "game").string()}, &udp), 0) << share_.output();
  ASSERT_NE(udp, 0);
  tovrek::test::UdpEndpoint client("127.0.0.1");
  ASSERT_TRUE(client.ok());
  uint8_t hash[20];
  ASSERT_EQ(HashFromText(hash_, hash), 0);
  CSeedPacketReq request(77, hash, MESSAGE_SEED_REQUEST);
  RingBuffer wire;
  ASSERT_EQ(request.ToBuffer(wire), 0);
  ASSERT_TRUE(client.SendTo(tovrek::test::Bytes(wire.Data(), wire.Data() + wire.Length()), "127.0.0.2", udp));

  auto answer = client.Recv(3s);
  ASSERT_TRUE(answer) << share_.output();
  CBufferBase in(answer->data(), static_cast<uint32_t>(answer->size()));
  // Nodes take seeds over HTTP: the node factory does not know this type, read it as one.
  auto seed = tovrek::MakeRef<CSeedPacket>();
  ASSERT_EQ(seed->FromBuffer(in), 0);
  EXPECT_EQ(seed->nType, STORAGE_SEED_FILE);
  EXPECT_EQ(seed->nGameId, 77u);
  ASSERT_TRUE(seed->Seed);
  EXPECT_EQ(std::string(seed->Seed->View()), seed_);
}

TEST_F(ShareCli, MissingSeedIsAnErrorNamingTheDirectory) {
  tovrek::test::WriteFile(tmp_ / "bare" / "b.txt", "no seed here");
  const std::string bare = (tmp_ / "bare").string();
  std::string out;
  const int status = tovrek::test::RunCommand(
      {TOVREK_BIN, "share", (tmp_ / "game").string(), bare, "--port", std::to_string(tovrek::test::NodeBasePort(6)),
       "--home", (tmp_ / "home").string(), "--lock-ip", "127.0.0.2"},
      &out, 30s);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find(bare + ": no .tovrek_seed_info"), std::string::npos) << out;
}

}  // namespace
