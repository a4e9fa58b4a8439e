// Two trackers in a chain, as real processes: a café's tracker registers with the chain's
// tracker (which accepts it by address), and a node that shares a game through the café's
// tracker is then handed out by the chain's tracker to an announce for that game.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

using namespace std::chrono_literals;
using tovrek::test::ChildProcess;
using tovrek::test::TempDir;

namespace {

constexpr const char* kUpperIp = "127.0.0.50";
constexpr const char* kLowerIp = "127.0.0.51";
constexpr const char* kNodeIp = "127.0.0.52";
constexpr const char* kAskerIp = "127.0.0.53";

// "%XX" escapes of a hash's 40 hex digits.
std::string Escaped(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += "%" + hex.substr(i, 2);
  return out;
}

TEST(TrackerChain, NodesBelowTheLowerTrackerAreHandedOutByTheUpperOne) {
  TempDir tmp;
  tovrek::test::WriteFile(tmp.path() / "game/a.bin", std::string(100000, 'g'));
  std::string out;
  ASSERT_EQ(tovrek::test::RunCommand({TOVREK_BIN, "seed", (tmp.path() / "game").string(), "--id", "61"}, &out), 0)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("&([0-9A-F]{40})=61")));
  const std::string hash = m[1];

  const uint16_t upperPort = tovrek::test::NodeBasePort(30);
  const uint16_t lowerPort = tovrek::test::NodeBasePort(31);
  tovrek::test::TrackerProcess upper, lower;
  ASSERT_TRUE(upper.Start(kUpperIp, upperPort, (tmp.path() / "upper").string(), {"--accept-tracker", kLowerIp}))
      << upper.output();
  ASSERT_TRUE(lower.Start(kLowerIp, lowerPort, (tmp.path() / "lower").string(),
                          {"--upstream", std::string(kUpperIp) + ":" + std::to_string(upperPort), "--trace"}))
      << lower.output();
  // The lower tracker registers as soon as it is up (then on its heartbeat until answered).
  const auto registered = [&] {
    return lower.output().find("ProcessRegAck:SetRegState =e_peer_reg_success") != std::string::npos;
  };
  for (int i = 0; i < 50 && !registered(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(registered()) << lower.output();

  ChildProcess share;
  ASSERT_TRUE(share.Start({TOVREK_BIN, "share", (tmp.path() / "game").string(), "--port",
                           std::to_string(tovrek::test::NodeBasePort(32)), "--home", (tmp.path() / "node").string(),
                           "--lock-ip", kNodeIp, "--tracker", std::string(kLowerIp) + ":" + std::to_string(lowerPort)}));
  ASSERT_TRUE(share.WaitForOutput("share ready", 15s)) << share.output();

  const std::string announce = "/announce?info_hash=" + Escaped(hash) + "&port=6881&left=100&numwant=50&compact=1";
  // The node's address and UDP port, as 6 compact bytes.
  std::string nodeBytes = {127, 0, 0, 52};
  std::string answer;
  for (int i = 0; i < 100 && answer.find("8:completei1e") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    answer = tovrek::test::HttpGetFrom(kAskerIp, kUpperIp, upper.http(), announce);
  }
  EXPECT_NE(answer.find("8:completei1e"), std::string::npos) << answer;
  EXPECT_NE(answer.find("5:peers6:" + nodeBytes), std::string::npos) << "the node, not the lower tracker";

  EXPECT_EQ(share.Stop(SIGTERM, 10s), 0) << share.output();
  EXPECT_EQ(lower.Stop(), 0) << lower.output();
  EXPECT_EQ(upper.Stop(), 0) << upper.output();
}

}  // namespace
