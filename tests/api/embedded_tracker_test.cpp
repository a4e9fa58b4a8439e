// What P2PInit starts the node's tracker with: the settings file's [Tracker] section, each
// value overridden by the environment; a named value that is wrong is an error naming it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "api/embedded_tracker.h"
#include "runtime/tee_path.h"
#include "support/temp_dir.h"

using tovrek::api::EmbeddedTrackerPlan;
using tovrek::api::PlanEmbeddedTracker;

namespace {

// Every variable the plan reads; SetUp and TearDown unset them all, so a value set by one test or
// case cannot reach the next.
const char* const kVariables[] = {"TOVREK_TRACKER",          "TOVREK_TRACKER_CONFIG", "TOVREK_TRACKER_WEB",
                                  "TOVREK_CONTENT_HOST",     "TOVREK_TRACKER_UPSTREAM", "TOVREK_ACCEPT_TRACKERS"};

class EmbeddedTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
    // Points the node's home at a fresh temporary directory, then calls tee_reset_program_dir
    // after the change of TOVREK_HOME.
    setenv("TOVREK_HOME", home_.str().c_str(), 1);
    tee_reset_program_dir();
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    unsetenv("TOVREK_HOME");
    tee_reset_program_dir();
  }
  tovrek::test::TempDir home_;
};

TEST_F(EmbeddedTrackerTest, OnByDefaultOffBySettingAndTheEnvironmentWins) {
  NodeSettings settings;
  EmbeddedTrackerPlan plan;
  std::string error;
  // Default NodeSettings with no variables set: tracker and HTTP pages on, no upstream, no lower
  // tracker accepted.
  ASSERT_TRUE(PlanEmbeddedTracker(settings, &plan, &error)) << error;
  EXPECT_TRUE(plan.enabled);
  EXPECT_TRUE(plan.makeHttp);
  EXPECT_TRUE(plan.setup.upstream.empty());
  EXPECT_TRUE(plan.setup.acceptTrackers.empty());
  EXPECT_FALSE(plan.setup.acceptAnyTracker);

  settings.tracker_embedded = false;
  ASSERT_TRUE(PlanEmbeddedTracker(settings, &plan, &error));
  EXPECT_FALSE(plan.enabled);
  // The environment wins over the setting: TOVREK_TRACKER=1 turns the tracker back on although
  // tracker_embedded is false.
  setenv("TOVREK_TRACKER", "1", 1);
  ASSERT_TRUE(PlanEmbeddedTracker(settings, &plan, &error));
  EXPECT_TRUE(plan.enabled);

  settings.tracker_upstream = "127.0.0.9:7000, 127.0.0.10:7001";
  settings.tracker_accept = "10.0.0.1,*";
  ASSERT_TRUE(PlanEmbeddedTracker(settings, &plan, &error)) << error;
  ASSERT_EQ(plan.setup.upstream.size(), 2u);
  EXPECT_EQ(plan.setup.upstream[1].GetPort(), 7001);
  EXPECT_EQ(plan.setup.acceptTrackers, std::vector<uint32_t>{0x0A000001});
  EXPECT_TRUE(plan.setup.acceptAnyTracker);
  // The variable replaces the settings list rather than adding to it: two upstreams become one, on
  // port 7005.
  setenv("TOVREK_TRACKER_UPSTREAM", "127.0.0.11:7005", 1);
  ASSERT_TRUE(PlanEmbeddedTracker(settings, &plan, &error)) << error;
  ASSERT_EQ(plan.setup.upstream.size(), 1u);
  EXPECT_EQ(plan.setup.upstream[0].GetPort(), 7005);
}

TEST_F(EmbeddedTrackerTest, ANamedValueThatIsWrongIsRefusedWithItsName) {
  const struct {
    const char* variable;
    const char* value;
    const char* named;
  } cases[] = {
      {"TOVREK_TRACKER", "yes", "TOVREK_TRACKER"},
      {"TOVREK_TRACKER_CONFIG", "missing.xml", "missing.xml"},
      {"TOVREK_TRACKER_UPSTREAM", "127.0.0.9", "127.0.0.9"},
      {"TOVREK_TRACKER_UPSTREAM", "127.0.0.9:0", "127.0.0.9:0"},
      {"TOVREK_ACCEPT_TRACKERS", "10.0.0", "10.0.0"},
      {"TOVREK_CONTENT_HOST", "cms:http", "cms:http"},
  };
  // Each case sets one wrong variable over default settings and unsets it afterwards, so the error
  // can only come from that one value; a missing port, port 0 and a three-part address are each
  // refused.
  for (const auto& c : cases) {
    setenv(c.variable, c.value, 1);
    EmbeddedTrackerPlan plan;
    std::string error;
    EXPECT_FALSE(PlanEmbeddedTracker(NodeSettings{}, &plan, &error)) << c.variable << "=" << c.value;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    unsetenv(c.variable);
  }
}

}  // namespace
