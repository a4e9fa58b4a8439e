// The embedded tracker in a life of the engine: only a life started after EnableTracker
// answers tracker packets on the node's UDP port, and a game shared with P2PAddShareFile
// enters the tracker's table with the node as a finished holder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/engine.h"
#include "content/seed_format.h"
#include "content/seed_info.h"
#include "content/task_url.h"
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

// A game directory holding the seed of one small file; its task URL.
std::string MakeGame(const std::filesystem::path& dir, uint32_t gameId, TaskUrl* out) {
  const std::string data = "game " + std::to_string(gameId);
  SeedPtr seed = CSeedInfo::Create();
  seed->BeginBuild(1024);
  seed->SetGameId(gameId);
  seed->AddFile("data.bin", data.size(), 0);
  const uint8_t blockHash[20] = {1};
  seed->SetBlkHash(0, blockHash);
  std::vector<uint8_t> bytes;
  if (seed->GenSeed(&bytes, true) != 0) return "";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kSeedStateFile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
  out->name = "g" + std::to_string(gameId);
  out->total = seed->GetTotalSize();
  std::copy(seed->SeedHash().begin(), seed->SeedHash().end(), out->hash);
  out->game_id = gameId;
  return BuildTaskUrl(*out);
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
  // The settings leave it off.
  setenv("TOVREK_TRACKER", "0", 1);
  ASSERT_TRUE(P2PInit("plain", port_, 1, 0, 0, nullptr, 0));
  unsetenv("TOVREK_TRACKER");
  EXPECT_FALSE(RegistrationAnswered(CEngine::Instance().Enter()->Node()->GetPriUdpPort(), 300));
  EXPECT_EQ(CEngine::Instance().Enter()->EnterOwnShare(std::vector<uint8_t>(20, 1).data(), 10), -1);
  ASSERT_EQ(P2PClose(), 0);

  // Every node carries one by default.
  ASSERT_TRUE(P2PInit("default", port_, 1, 0, 0, nullptr, 0));
  ASSERT_TRUE(CEngine::Instance().Enter()->Tracker());
  EXPECT_TRUE(RegistrationAnswered(CEngine::Instance().Enter()->Node()->GetPriUdpPort(), 3000));
  ASSERT_EQ(P2PClose(), 0);

  TrackerSetup setup;
  CEngine::Instance().EnableTracker(setup);
  ASSERT_TRUE(P2PInit("tracker", port_, 1, 0, 0, nullptr, 0));
  auto life = CEngine::Instance().Enter();
  ASSERT_TRUE(life && life->Tracker());
  EXPECT_TRUE(RegistrationAnswered(life->Node()->GetPriUdpPort(), 3000));

  // A shared game: the node is a finished holder in the game's channel.
  TaskUrl url;
  const std::string game = (std::filesystem::path(home_.str()) / "game").string();
  const std::string text = MakeGame(game, 21, &url);
  ASSERT_EQ(P2PAddShareFile(text.c_str(), game.c_str()), 0);
  CPeerManager::Hash key{};
  std::copy(url.hash, url.hash + 20, key.begin());
  ChannelSummary s;
  ASSERT_TRUE(life->Tracker()->Table().ChannelInfo(key, &s));
  EXPECT_EQ(s.peers, 1u);
  EXPECT_EQ(s.finished, 1u);
  EXPECT_EQ(s.totalLength, url.total);
  life.reset();
  EXPECT_EQ(P2PClose(), 0);
}
