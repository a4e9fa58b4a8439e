// `tovrek deploy` from a node sharing a game to a `tovrek node` target: the target asks its
// host for a folder, checks the disk, starts (or marks) a download task and reports back;
// once the game is complete it says so, and shares the game to the café's other machines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

namespace tovrek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kControllerIp = "127.0.0.63";
const char* const kTargetIp = "127.0.0.64";
const char* const kTrackerIp = "127.0.0.65";
const char* const kThirdIp = "127.0.0.66";

class LanDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game = dir / "game";
    WriteFile(game / "a.bin", std::string(200000, 'a'));
    std::string out;
    ASSERT_EQ(RunCommand({TOVREK_BIN, "seed", game.string(), "--id", "9"}, &out), 0) << out;
    const auto at = out.find("TOV://");
    ASSERT_NE(at, std::string::npos) << out;
    url = out.substr(at, out.find_first_of(" \n", at) - at);
    fs::create_directories(dir / "deployed");
  }

  void StartTarget(const std::string& trusted, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"--trust", trusted, "--deploy-dir", (dir / "deployed").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    target = std::make_unique<NodeProcess>(kTargetIp, NodeBasePort(9), argv);
    ASSERT_TRUE(target->ready()) << target->output();
  }

  int Deploy(const std::vector<std::string>& extra, std::string* out, const fs::path& from = {}) {
    TempDir home;
    std::vector<std::string> argv = {TOVREK_BIN, "deploy", (from.empty() ? game : from).string(), "--to",
                                     std::string(kTargetIp) + ":" + std::to_string(target->ports().tcp),
                                     "--port", std::to_string(NodeBasePort(10)), "--home", home.str(),
                                     "--lock-ip", kControllerIp, "--timeout", "40"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunCommand(argv, out, 60s);
  }

  TempDir dir;
  fs::path game;
  std::string url;
  std::unique_ptr<NodeProcess> target;
};

TEST_F(LanDeployTest, TargetStartsTheTaskOnceAndReportsBothOrders) {
  StartTarget(kControllerIp);
  std::string out;
  ASSERT_EQ(Deploy({}, &out), 0) << out << target->output();
  EXPECT_NE(out.find("deploy accepted"), std::string::npos) << out;
  // The target asked its host where the game goes.
  EXPECT_TRUE(target->WaitFor("callback 256", 5s)) << target->output();
  // The same order again: the task exists already and is reported, not made twice.
  std::string again;
  EXPECT_EQ(Deploy({}, &again), 0) << again << target->output();
  EXPECT_NE(again.find("deploy accepted"), std::string::npos) << again;
}

TEST_F(LanDeployTest, RefusalsReachTheControllerWithTheirReason) {
  StartTarget(kControllerIp);
  // A URL whose game would need far more space than any volume has.
  std::string huge = url;
  const auto a = huge.find('&'), b = huge.find('&', a + 1);
  huge.replace(a + 1, b - a - 1, "900000000000000000");
  std::string out;
  EXPECT_EQ(Deploy({"--url", huge}, &out), 1) << out;
  EXPECT_NE(out.find("not enough free space"), std::string::npos) << out;

  // A target that does not trust the controller.
  target.reset();
  StartTarget("127.0.0.99");
  std::string untrusted;
  EXPECT_EQ(Deploy({}, &untrusted), 1) << untrusted;
  EXPECT_NE(untrusted.find("deploy failed"), std::string::npos) << untrusted;
}

// The whole road: the target downloads the game from the deploying node through the
// swarm, reports it finished (deploy --wait ends with 0), keeps it in a folder of its own
// below --deploy-dir, and then serves it to a third machine after the deploying node has
// gone. A second game lands beside the first; what else the deploy folder holds stays.
TEST_F(LanDeployTest, FinishedDeployIsReportedAndTheTargetSeedsTheGame) {
  TempDir trackerHome;
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start(kTrackerIp, NodeBasePort(11), trackerHome.str())) << tracker.output();
  const std::string trackerAt = std::string(kTrackerIp) + ":" + std::to_string(NodeBasePort(11));
  const std::string controllerHttp = std::string(kControllerIp) + ":" + std::to_string(NodeBasePort(10) + 20);
  WriteFile(dir / "deployed/keep.txt", "the operator's");
  StartTarget(kControllerIp, {"--tracker", trackerAt, "--name-server", controllerHttp});

  std::string out;
  ASSERT_EQ(Deploy({"--tracker", trackerAt, "--wait"}, &out), 0) << out << target->output();
  EXPECT_NE(out.find("deploy finished"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(dir / "deployed/9/a.bin"), ReadFile(game / "a.bin"));
  EXPECT_EQ(ReadFile(dir / "deployed/keep.txt"), "the operator's");

  // The deploying node has stopped: only the target can serve the game now.
  TempDir thirdHome;
  std::string got;
  const int rc = RunCommand({TOVREK_BIN, "get", url, (dir / "third").string(), "--port", std::to_string(NodeBasePort(12)),
                             "--home", thirdHome.str(), "--lock-ip", kThirdIp, "--tracker", trackerAt, "--name-server",
                             std::string(kTargetIp) + ":" + std::to_string(target->ports().http), "--timeout", "60"},
                            &got, 90s);
  ASSERT_EQ(rc, 0) << got << target->output();
  EXPECT_EQ(ReadFile(dir / "third/a.bin"), ReadFile(game / "a.bin"));

  // A second game goes beside the first.
  const fs::path other = dir / "other";
  WriteFile(other / "b.bin", std::string(100000, 'b'));
  ASSERT_EQ(RunCommand({TOVREK_BIN, "seed", other.string(), "--id", "10"}, &out), 0) << out;
  ASSERT_EQ(Deploy({"--tracker", trackerAt, "--wait"}, &out, other), 0) << out << target->output();
  EXPECT_EQ(ReadFile(dir / "deployed/10/b.bin"), ReadFile(other / "b.bin"));
  EXPECT_EQ(ReadFile(dir / "deployed/9/a.bin"), ReadFile(game / "a.bin"));
  EXPECT_EQ(ReadFile(dir / "deployed/keep.txt"), "the operator's");
}

}  // namespace
}  // namespace tovrek::test
