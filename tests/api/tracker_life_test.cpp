// The embedded tracker in a life of the engine: only a life started after EnableTracker
// answers tracker packets on the node's UDP port, and the node's own shares enter the
// tracker's table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "api/engine.h"
#include "node/client_peer.h"
#include "protocol/message_type.h"
#include "protocol/tracker_packets.h"
#include "runtime/console_sink.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

using tovrek::api::CEngine;

namespace {

// Sends a registration from 127.0.0.2 to the node and says whether an answer came back.
bool RegistrationAnswered(uint16_t port, int waitMs) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &me.sin_addr);
  sockaddr_in node{};
  node.sin_family = AF_INET;
  node.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &node.sin_addr);
  bool answered = false;
  RingBuffer bytes;
  CRegPacket reg(0x0A000001, 1, 2, 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 && reg.ToBuffer(bytes) == 0 &&
      ::sendto(fd, bytes.Data(), bytes.Length(), 0, reinterpret_cast<sockaddr*>(&node), sizeof node) > 0) {
    pollfd p{fd, POLLIN, 0};
    uint8_t in[256];
    if (::poll(&p, 1, waitMs) == 1) {
      const ssize_t n = ::recv(fd, in, sizeof in, 0);
      answered = n >= 48 && ((in[26] << 8) | in[27]) == TEE_PEER_REG_ACK;
    }
  }
  ::close(fd);
  return answered;
}

class TrackerLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
    tee_reset_program_dir();
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kManual);
  }
  void TearDown() override {
    P2PClose();
    CEngine::Instance().DisableTracker();
    CEngine::Instance().SetTickSourceForTests(CTimerService::TickSource::kPeriodic);
    tovrek::ConsoleSetOpen(false);
    unsetenv("TOVREK_LOCK_IP");
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  uint16_t port_ = static_cast<uint16_t>(45000 + (getpid() % 500) * 30);
  tovrek::test::TempDir home_;
};

}  // namespace

TEST_F(TrackerLifeTest, OnlyALifeWithTheTrackerEnabledAnswersTrackerPackets) {
  ASSERT_TRUE(P2PInit("plain", port_, 1, 0, 0, nullptr, 0));
  EXPECT_FALSE(RegistrationAnswered(CEngine::Instance().Enter()->Node()->GetPriUdpPort(), 300));
  EXPECT_EQ(CEngine::Instance().Enter()->EnterOwnShare(std::vector<uint8_t>(20, 1).data(), 10), -1);
  ASSERT_EQ(P2PClose(), 0);

  TrackerSetup setup;
  CEngine::Instance().EnableTracker(setup);
  ASSERT_TRUE(P2PInit("tracker", port_, 1, 0, 0, nullptr, 0));
  auto life = CEngine::Instance().Enter();
  ASSERT_TRUE(life && life->Tracker());
  EXPECT_TRUE(RegistrationAnswered(life->Node()->GetPriUdpPort(), 3000));

  // The node's own share: a finished holder in the game's channel.
  const std::vector<uint8_t> hash(20, 7);
  EXPECT_EQ(life->EnterOwnShare(hash.data(), 4096), 0);
  ChannelSummary s;
  CPeerManager::Hash key{};
  std::copy(hash.begin(), hash.end(), key.begin());
  ASSERT_TRUE(life->Tracker()->Table().ChannelInfo(key, &s));
  EXPECT_EQ(s.peers, 1u);
  EXPECT_EQ(s.finished, 1u);
  EXPECT_EQ(s.totalLength, 4096u);
  life.reset();
  EXPECT_EQ(P2PClose(), 0);
}
