// `tovrek tracker` driven from the outside over HTTP on loopback addresses: announces of
// two clients meet, the pages ask for the credentials, traversal attempts read nothing, and
// the password never reaches the output. Every process is stopped with SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"
#include "node_process.h"
#include "node_wire.h"
#include "protocol/member_packets.h"
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"
#include "protocol/tracker_packets.h"
#include "tracker_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tovrek::test::ChildProcess;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

const char kHash[] = "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14";

std::string HttpGet(const char* fromIp, const char* toIp, uint16_t port, const std::string& target,
                    const std::string& extraHeaders = "") {
  return tovrek::test::HttpGetFrom(fromIp, toIp, port, target, extraHeaders);
}

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

class TrackerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / "web");
    WriteFile(home_ / "web" / "tracker.css", "body{}");
    WriteFile(home_ / "secret.txt", "do-not-serve");
    WriteFile(home_ / "tracker.xml",
              "<Tracker><RegServer>127.0.0.1:9</RegServer><UserName>admin</UserName></Tracker>");
    const uint16_t port = tovrek::test::NodeBasePort(7);
    ASSERT_TRUE(child_.Start({TOVREK_BIN, "tracker", "--port", std::to_string(port), "--home", home_.str(),
                              "--config", (home_ / "tracker.xml").string(), "--lock-ip", "127.0.0.6"},
                             {"TOVREK_TRACKER_PASSWORD=pw-from-env"}));
    ASSERT_TRUE(child_.WaitForOutput("tracker ready", 15s)) << child_.output();
    std::smatch m;
    const std::string out = child_.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("http port (\\d+)")));
    http_ = static_cast<uint16_t>(std::stoi(m[1]));
    EXPECT_NE(out.find("announce url http://127.0.0.6:" + std::to_string(http_) + "/announce"), std::string::npos);
  }
  void TearDown() override {
    EXPECT_EQ(child_.Stop(SIGTERM, 10s), 0);
    EXPECT_NE(child_.output().find("tracker stopped"), std::string::npos);
    EXPECT_EQ(child_.output().find("pw-from-env"), std::string::npos);
  }
  std::string Get(const char* from, const std::string& target, const std::string& headers = "") {
    return HttpGet(from, "127.0.0.6", http_, target, headers);
  }

  TempDir home_;
  ChildProcess child_;
  uint16_t http_ = 0;
};

TEST_F(TrackerCli, TwoAnnouncersFindEachOtherCompact) {
  const std::string a = Get("127.0.0.7", std::string("/announce?info_hash=") + kHash + "&port=6881&left=0&compact=1");
  EXPECT_EQ(Body(a), "d8:completei1e10:incompletei0e8:intervali300e12:min intervali300e5:peers0:e") << a;
  const std::string b = Get("127.0.0.8", std::string("/announce?info_hash=") + kHash + "&port=6882&left=9&compact=1");
  static const char kWant[] =
      "d8:completei1e10:incompletei1e8:intervali300e12:min intervali300e5:peers6:\x7f\x00\x00\x07\x1a\xe1"
      "e";
  EXPECT_EQ(Body(b), std::string(kWant, sizeof kWant - 1));
}

TEST_F(TrackerCli, PagesNeedCredentialsAndTraversalReadsNothing) {
  EXPECT_EQ(Status(Get("127.0.0.7", "/")), "HTTP/1.1 401 Unauthorized");
  // admin:wrong, then admin:pw-from-env (the password given by the environment).
  EXPECT_EQ(Status(Get("127.0.0.7", "/", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n")), "HTTP/1.1 401 Unauthorized");
  const std::string auth = "Authorization: Basic YWRtaW46cHctZnJvbS1lbnY=\r\n";
  const std::string page = Get("127.0.0.7", "/", auth);
  EXPECT_EQ(Status(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Online games"), std::string::npos);
  EXPECT_EQ(page.find("pw-from-env"), std::string::npos);
  EXPECT_EQ(Status(Get("127.0.0.7", "/tracker.css", auth)), "HTTP/1.1 200 OK");
  for (const char* bad : {"/../secret.txt", "/web/../secret.txt", "/..%2Fsecret.txt", "/tracker.xml", "/secret.txt"}) {
    const std::string answer = Get("127.0.0.7", bad, auth);
    EXPECT_EQ(Status(answer), "HTTP/1.1 404 Not Found") << bad;
    EXPECT_EQ(answer.find("do-not-serve"), std::string::npos) << bad;
  }
}


tovrek::test::Bytes Wire(const CPacketBase& packet) {
  RingBuffer buf;
  EXPECT_EQ(packet.ToBuffer(buf), 0);
  return tovrek::test::Bytes(buf.Data(), buf.Data() + buf.Length());
}

PeerRecord RecordOf(uint32_t pub, uint32_t pri, uint16_t isp, uint16_t port) {
  PeerRecord r;
  r.guid.pubip = pub;
  r.guid.priip = pri;
  r.guid.isp = isp;
  r.pubUdpPort = port;
  r.priUdpPort = port;
  return r;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  return std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+)")) ? std::stol(m[1]) : -1;
}

// One address inventing identifiers gets its share of the table; one peer inventing games
// gets its share of games; a joiner from elsewhere still meets the real peers; and a leave
// from loopback cannot remove a peer of another address.
TEST_F(TrackerCli, OneHostileAddressNeitherFillsTheTableNorCrowdsJoins) {
  using tovrek::test::IpOf;
  using tovrek::test::UdpEndpoint;
  const uint16_t udp = tovrek::test::NodeBasePort(7);
  uint8_t game[20];
  for (int i = 0; i < 20; ++i) game[i] = static_cast<uint8_t>(0xA0 + i);
  const long rssBefore = RssKb(child_.pid());
  const auto start = std::chrono::steady_clock::now();
  UdpEndpoint attacker("127.0.0.50");
  ASSERT_TRUE(attacker.ok());
  constexpr int kIdentifiers = 5000;
  for (int i = 0; i < kIdentifiers; ++i) {
    const PeerRecord r = RecordOf(IpOf("127.0.0.50"), 0x0A000000u + i, static_cast<uint16_t>(i), attacker.port());
    attacker.SendTo(Wire(CPeerSpeedPacket(TEE_PEER_REPORT_SEEPD, r, 1000, game, 4, 0, 0, 0, 0, 0, 1)), "127.0.0.6",
                    udp);
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);  // the tracker's queue holds 1000
  }
  constexpr int kGames = 9000;
  // The games come from a peer of another address (the first one has used its share).
  UdpEndpoint hoarding("127.0.0.49");
  ASSERT_TRUE(hoarding.ok());
  const PeerRecord hoarder = RecordOf(IpOf("127.0.0.49"), IpOf("127.0.0.49"), 0, hoarding.port());
  for (int i = 0; i < kGames; ++i) {
    uint8_t other[20] = {};
    std::memcpy(other, &i, sizeof i);
    other[19] = 0x5A;
    hoarding.SendTo(Wire(CPeerSpeedPacket(TEE_PEER_REPORT_SEEPD, hoarder, 1000, other, 4, 0, 0, 0, 0, 0, 1)),
                    "127.0.0.6", udp);
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);
  }
  UdpEndpoint real1("127.0.0.51"), real2("127.0.0.52"), joiner("127.0.0.53"), local("127.0.0.1");
  ASSERT_TRUE(real1.ok() && real2.ok() && joiner.ok() && local.ok());
  const PeerRecord r1 = RecordOf(IpOf("127.0.0.51"), IpOf("127.0.0.51"), 0, real1.port());
  const PeerRecord r2 = RecordOf(IpOf("127.0.0.52"), IpOf("127.0.0.52"), 0, real2.port());
  // Reports are not answered: each is repeated once after a pause, in case the queue was
  // full when the first arrived.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(300ms);
    real1.SendTo(Wire(CPeerSpeedPacket(TEE_PEER_REPORT_SEEPD, r1, 1000, game, 4, 0, 0, 0, 0, 0, 1)), "127.0.0.6", udp);
    real2.SendTo(Wire(CPeerSpeedPacket(TEE_PEER_REPORT_SEEPD, r2, 1000, game, 4, 0, 0, 0, 0, 0, 1)), "127.0.0.6", udp);
  }
  // Only the peer's own address may make it leave: loopback may not.
  std::this_thread::sleep_for(300ms);
  local.SendTo(Wire(CPeerRequestPacket(TEE_PEER_LEAVE_REQ, game, r1)), "127.0.0.6", udp);
  std::this_thread::sleep_for(300ms);

  auto join = [&] {
    std::vector<uint32_t> ips;
    const PeerRecord me = RecordOf(IpOf("127.0.0.53"), IpOf("127.0.0.53"), 0, joiner.port());
    joiner.SendTo(Wire(CPeerJoinGamePacket(TEE_PEER_JOIN_REQ, me, 7, game)), "127.0.0.6", udp);
    const auto answer = joiner.Recv(3s);
    if (!answer) return ips;
    CBufferBase in(answer->data(), static_cast<uint32_t>(answer->size()));
    tovrek::Ref<CPacketBase> packet = CPacketFactory::Node().RestoreNetPacket(in);
    if (auto* list = dynamic_cast<CPeerListPacket*>(packet.get())) {
      for (const PeerRecord& r : list->Peers()) ips.push_back(r.guid.pubip);
    }
    return ips;
  };
  const std::vector<uint32_t> ips = join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(ips.empty()) << "no join answer";
  const auto count = [&](const char* ip) { return std::count(ips.begin(), ips.end(), IpOf(ip)); };
  EXPECT_EQ(count("127.0.0.51"), 1) << "a real peer missing from the answer (or made to leave from loopback)";
  EXPECT_EQ(count("127.0.0.52"), 1);
  EXPECT_LE(count("127.0.0.50"), 48);

  const std::string auth = "Authorization: Basic YWRtaW46cHctZnJvbS1lbnY=\r\n";
  const std::string page = Get("127.0.0.7", "/", auth);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("Online clients</th><td><a href=\"/\\?peer=\">(\\d+)")))
      << page;
  const long peers = std::stol(m[1]);
  ASSERT_TRUE(std::regex_search(page, m, std::regex("Online games</th><td><a href=\"/\\?all_games=\">(\\d+)")));
  const long games = std::stol(m[1]);
  EXPECT_LE(peers, 1024 + 3);  // the attacker's share, the hoarder and the two real peers
  EXPECT_LE(games, 8192 + 1);  // the hoarder's share and the game itself
  double quietMs = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(join().empty());
    quietMs = std::max(quietMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Pages walking the whole table, asked in a loop by two clients, do not hold up joins.
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  auto ask = [&](const char* from, const char* target) {
    for (int i = 0; i < 1000 && !stop; ++i) {
      if (Status(Get(from, target, auth)) == "HTTP/1.1 200 OK") ++pages;
      std::this_thread::sleep_for(10ms);  // up to 100 pages a second from each client
    }
  };
  std::thread pageA(ask, "127.0.0.8", "/peer_region"), pageB(ask, "127.0.0.9", "/?peer=&BeginAt=900");
  double worstMs = 0;
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!join().empty()) ++answered;
    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  pageA.join();
  pageB.join();
  EXPECT_EQ(answered, 20);
  EXPECT_GT(pages.load(), 0);
  EXPECT_LT(worstMs, 500.0);
  std::printf("joins: slowest %.1f ms without pages; while pages are asked %d of 20 answered, slowest %.1f ms, %d "
              "pages served\n",
              quietMs, answered, worstMs, pages.load());
  const long rssAfter = RssKb(child_.pid());
  std::printf("tracker flood: %d identifiers and %d games sent from one address in %.1f s; table %ld peers, %ld games; "
              "RSS %ld -> %ld KiB; join answer %zu peers, %ld of them the attacker's\n",
              kIdentifiers, kGames, seconds, peers, games, rssBefore, rssAfter, ips.size(), count("127.0.0.50"));
}

}  // namespace
