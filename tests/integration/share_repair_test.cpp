// Repair that heals, with real processes: a tracker and two sharers of one game, one of
// them with a damaged block. A repair request from a node the damaged sharer never sent
// blocks to changes nothing. A pull from the damaged sharer receives the bad block, fails
// it and files a repair request there; that sharer then checks the game block by block,
// fetches the bad block from the other sharer through the tracker, writes it in place and
// shares the game again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "content/seed_format.h"
#include "node_process.h"
#include "node_wire.h"
#include "protocol/hash_text.h"
#include "protocol/message_type.h"
#include "protocol/packet_base.h"
#include "protocol/wire_format.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

constexpr uint32_t kBlockKb = 64;
constexpr size_t kBlock = kBlockKb * 1024;
constexpr uint32_t kGameId = 51;
constexpr const char* kTrackerIp = "127.0.0.40";
constexpr const char* kGoodIp = "127.0.0.41";
constexpr const char* kDamagedIp = "127.0.0.42";
constexpr const char* kPullIp = "127.0.0.43";
constexpr const char* kStrangerIp = "127.0.0.44";

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class ShareRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = Pattern(4 * kBlock, 5);
    WriteFile(tmp_ / "good/a.bin", content_);
    std::string out;
    ASSERT_EQ(tovrek::test::RunCommand({TOVREK_BIN, "seed", (tmp_ / "good").string(), "--id",
                                        std::to_string(kGameId), "--block-size", std::to_string(kBlockKb)},
                                       &out),
              0)
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("&([0-9A-F]{40})=51")));
    hash_ = m[1];
    fs::copy(tmp_ / "good", tmp_ / "damaged", fs::copy_options::recursive);
    std::string damaged = content_;
    damaged[kBlock * 2 + 100] ^= 0x5A;  // block 2
    WriteFile(tmp_ / "damaged/a.bin", damaged);
  }

  bool StartShare(ChildProcess& child, const char* ip, const fs::path& dir, int slot) {
    const std::vector<std::string> argv = {TOVREK_BIN, "share", dir.string(), "--port",
                                           std::to_string(tovrek::test::NodeBasePort(slot)), "--home",
                                           (tmp_ / ("home-" + std::to_string(slot))).string(), "--lock-ip", ip,
                                           "--tracker", tracker_, "--client-type", "4"};
    return child.Start(argv) && child.WaitForOutput("share ready", 15s);
  }

  static uint16_t PortIn(const std::string& output, const char* what) {
    std::smatch m;
    return std::regex_search(output, m, std::regex(std::string(what) + " port (\\d+)"))
               ? static_cast<uint16_t>(std::stoi(m[1]))
               : 0;
  }

  TempDir tmp_;
  std::string content_;
  std::string hash_;
  std::string tracker_;
};

TEST_F(ShareRepair, BadBlockIsFetchedFromTheSwarmAfterARepairRequestAndStrangersAreIgnored) {
  const uint16_t trackerPort = tovrek::test::NodeBasePort(20);
  tovrek::test::TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start(kTrackerIp, trackerPort, (tmp_ / "tracker-home").string())) << tracker.output();
  tracker_ = std::string(kTrackerIp) + ":" + std::to_string(trackerPort);
  ChildProcess good, damaged;
  ASSERT_TRUE(StartShare(good, kGoodIp, tmp_ / "good", 21)) << good.output();
  ASSERT_TRUE(StartShare(damaged, kDamagedIp, tmp_ / "damaged", 22)) << damaged.output();

  // A stranger's request: nobody there got a block of the game from this sharer.
  tovrek::test::UdpEndpoint stranger(kStrangerIp);
  ASSERT_TRUE(stranger.ok());
  uint8_t hash[20];
  ASSERT_EQ(HashFromText(hash_, hash), 0);
  CPacketBase request(tovrek::wire::kHeaderLen, tovrek::wire::kDefaultClientType, MESSAGE_REPAIR_REQUEST,
                      tovrek::wire::kTaskGame, hash);
  request.nParam1 = kGameId;
  tovrek::test::Bytes bytes(tovrek::wire::kHeaderLen);
  request.Encode(bytes.data());
  ASSERT_TRUE(stranger.SendTo(bytes, kDamagedIp, PortIn(damaged.output(), "udp")));
  EXPECT_FALSE(damaged.WaitForOutput("callback 276", 1500ms)) << damaged.output();
  EXPECT_EQ(damaged.output().find("repair of game"), std::string::npos) << damaged.output();

  // A pull gets the bad block, refuses it and tells the sharer.
  std::string out;
  const int rc = tovrek::test::RunCommand(
      {TOVREK_BIN, "pull", "--from", std::string(kDamagedIp) + ":" + std::to_string(PortIn(damaged.output(), "tcp")),
       "--id", std::to_string(kGameId), "--hash", hash_, (tmp_ / "pulled").string(), "--port",
       std::to_string(tovrek::test::NodeBasePort(23)), "--home", (tmp_ / "pull-home").string(), "--lock-ip",
       kPullIp},
      &out, 60s);
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find("repair request"), std::string::npos) << out;

  ASSERT_TRUE(damaged.WaitForOutput("repaired in", 60s)) << damaged.output();
  EXPECT_NE(damaged.output().find("repair of game 51 (" + (tmp_ / "damaged").string() + "): checking every block"),
            std::string::npos)
      << damaged.output();
  EXPECT_NE(damaged.output().find("shared again"), std::string::npos) << damaged.output();
  EXPECT_EQ(ReadFile(tmp_ / "damaged/a.bin"), content_) << "the bad block was written in place";

  // Shared again: a second pull gets the whole game.
  out.clear();
  EXPECT_EQ(tovrek::test::RunCommand({TOVREK_BIN, "pull", "--from",
                                      std::string(kDamagedIp) + ":" + std::to_string(PortIn(damaged.output(), "tcp")),
                                      "--id", std::to_string(kGameId), "--hash", hash_, (tmp_ / "pulled").string(),
                                      "--port", std::to_string(tovrek::test::NodeBasePort(23)), "--home",
                                      (tmp_ / "pull-home").string(), "--lock-ip", kPullIp},
                                     &out, 60s),
            0)
      << out;
  EXPECT_EQ(ReadFile(tmp_ / "pulled/a.bin"), content_);

  EXPECT_EQ(damaged.Stop(SIGTERM, 10s), 0) << damaged.output();
  EXPECT_EQ(good.Stop(SIGTERM, 10s), 0) << good.output();
  EXPECT_EQ(tracker.Stop(), 0) << tracker.output();
}

}  // namespace
