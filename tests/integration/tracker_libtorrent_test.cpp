// A real BitTorrent client against `tovrek tracker`: two libtorrent sessions on their own
// loopback addresses, with every other way of finding peers switched off, announce to the
// tracker and the download completes through the peer it handed out. The client side is
// tracker_libtorrent.py (python3-libtorrent, installed by scripts/setup.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

namespace {

using tovrek::test::RunCommand;
using tovrek::test::TempDir;
using tovrek::test::TrackerProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kSkipStatus = 77;

TEST(TrackerLibtorrent, DownloadCompletesThroughThePeerTheTrackerHandedOut) {
  std::string probe;
  if (RunCommand({kPython, "-c", "import libtorrent"}, &probe, std::chrono::seconds(30)) != 0) {
    GTEST_SKIP() << "python3-libtorrent is not installed (scripts/setup.sh installs it)";
  }
  TempDir home, work;
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start("127.0.0.51", tovrek::test::NodeBasePort(10), home.str())) << tracker.output();

  std::string out;
  const std::string script = std::string(TOVREK_SOURCE_DIR) + "/tests/integration/tracker_libtorrent.py";
  const int rc = RunCommand({kPython, script, tracker.AnnounceUrl(), work.str(), "127.0.0.52", "127.0.0.53"}, &out,
                            std::chrono::seconds(90));
  if (rc == kSkipStatus) GTEST_SKIP() << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("download complete"), std::string::npos) << out;
  EXPECT_EQ(tracker.Stop(), 0) << tracker.output();
}

}  // namespace
