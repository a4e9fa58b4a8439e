// The tracker's pages in a real browser: headless Chromium loads the summary, a game's peer
// list and the game check page of a `tovrek tracker` that three announcers registered
// with, and the test reads the rendered DOM (--dump-dom): the two page templates wrap the
// content, the links lead where they should, and hostile text from the game list is shown
// as text, never run. A screenshot (kept in the build folder) shows the stylesheet was
// loaded and applied: its header colour is on screen.
//
// Chromium is installed by scripts/setup.sh; without it the test is skipped. Each browser
// run is bounded, and the tracker is always stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

namespace {

using tovrek::test::HttpGetFrom;
using tovrek::test::RunCommand;
using tovrek::test::TempDir;
using tovrek::test::TrackerProcess;
using tovrek::test::WriteFile;

constexpr const char* kTrackerIp = "127.0.0.55";
const char kHashQuery[] = "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14";
const char kHashText[] = "0102030405060708090A0B0C0D0E0F1011121314";
// The header background of web/tracker.css (#243b53).
const char kHeaderColour[] = "36 59 83";

std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

class TrackerBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    // A game list whose names try to get markup and script onto the operator's page.
    WriteFile(home_.path() / "GameInfo.xml",
              std::string("<ListRoot><Game><GameId>7</GameId>"
                          "<GameName>&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=/x&gt;</GameName>"
                          "<IndexHash>") +
                  kHashText + "</IndexHash><ProductSource>&lt;b&gt;src&lt;/b&gt;</ProductSource></Game></ListRoot>");
    ASSERT_TRUE(tracker_.Start(kTrackerIp, tovrek::test::NodeBasePort(11), home_.str(),
                               {"--web", std::string(TOVREK_SOURCE_DIR) + "/web", "--stall-seconds", "3"}))
        << tracker_.output();
    for (const char* from : {"127.0.0.56", "127.0.0.57", "127.0.0.58"}) {
      const std::string answer = HttpGetFrom(from, kTrackerIp, tracker_.http(),
                                             std::string("/announce?info_hash=") + kHashQuery +
                                                 "&port=6881&left=100&compact=1");
      ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << from;
    }
  }
  void TearDown() override {
    if (!chromium_.empty()) {
      EXPECT_EQ(tracker_.Stop(), 0) << tracker_.output();
    }
  }

  // Chromium's arguments for one headless run that reaches nothing but the tracker.
  std::vector<std::string> Browser(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--user-data-dir=" + profile_.str(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     std::string("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE ") + kTrackerIp,
                                     "--window-size=1000,700"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::string Announce(const char* from, const std::string& rest) {
    return HttpGetFrom(from, kTrackerIp, tracker_.http(), std::string("/announce?info_hash=") + kHashQuery + rest);
  }

  // A screenshot of `target`, kept in the build folder for a look by eye.
  void Screenshot(const std::string& target, const std::string& name) {
    const std::filesystem::path shot =
        std::filesystem::path(TOVREK_BIN).parent_path().parent_path().parent_path() / name;
    std::filesystem::remove(shot);
    std::string out;
    ASSERT_EQ(RunCommand(Browser({"--screenshot=" + shot.string(), "--window-size=1400,900",
                                  tracker_.BaseUrl() + target}),
                         &out, std::chrono::seconds(60)),
              0)
        << out;
    ASSERT_TRUE(std::filesystem::exists(shot)) << out;
  }

  // The DOM of a page after it rendered; "" when the browser failed.
  std::string Dom(const std::string& target) {
    std::string out;
    const int rc = RunCommand(Browser({"--dump-dom", tracker_.BaseUrl() + target}), &out, std::chrono::seconds(60));
    EXPECT_EQ(rc, 0) << out;
    // Standard error (the browser's own complaints) is interleaved: keep the document.
    const size_t begin = out.find("<html");
    const size_t end = out.rfind("</html>");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
    return out.substr(begin, end + 7 - begin);
  }

  static void ExpectTemplates(const std::string& dom, const std::string& page) {
    EXPECT_NE(dom.find("<title>TovRek tracker</title>"), std::string::npos) << page << ": head template";
    EXPECT_NE(dom.find("<link rel=\"stylesheet\" href=\"/tracker.css\">"), std::string::npos) << page;
    EXPECT_NE(dom.find("<footer class=\"bottom\">TovRek embedded tracker</footer>"), std::string::npos)
        << page << ": tail template";
  }

  std::string chromium_;
  TempDir home_, profile_;
  TrackerProcess tracker_;
};

TEST_F(TrackerBrowser, PagesRenderWithTemplatesLinksAndEscapedText) {
  const std::string summary = Dom("/");
  ExpectTemplates(summary, "summary");
  EXPECT_NE(summary.find("<th>Online games</th><td><a href=\"/?all_games=\">1</a>"), std::string::npos) << summary;
  EXPECT_NE(summary.find("<th>Online clients</th><td><a href=\"/?peer=\">3</a>"), std::string::npos) << summary;
  EXPECT_NE(summary.find("System Running 0 Days"), std::string::npos);

  const std::string channel = Dom(std::string("/?channel_peers=") + kHashText);
  ExpectTemplates(channel, "channel peers");
  for (const char* ip : {"127.0.0.56", "127.0.0.57", "127.0.0.58"}) {
    EXPECT_NE(channel.find(std::string("<a href=\"/?peer_ip=") + ip + "\">" + ip + "</a>"), std::string::npos)
        << ip << "\n"
        << channel;
  }

  const std::string check = Dom("/check_tovrek_game");
  ExpectTemplates(check, "game check");
  EXPECT_NE(check.find("&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=/x&gt;"), std::string::npos)
      << check;
  EXPECT_NE(check.find("&lt;b&gt;src&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(check.find("<script"), std::string::npos) << "a game name became markup";
  EXPECT_EQ(check.find("<img"), std::string::npos);
  EXPECT_EQ(check.find("<b>"), std::string::npos);
  EXPECT_NE(check.find(std::string("<a href=\"/?channel_info=") + kHashText + "\">"), std::string::npos);

  // The screenshot stays in the build folder for a look by eye.
  const std::filesystem::path shot =
      std::filesystem::path(TOVREK_BIN).parent_path().parent_path().parent_path() / "tracker_summary.png";
  std::filesystem::remove(shot);
  std::string out;
  ASSERT_EQ(RunCommand(Browser({"--screenshot=" + shot.string(), tracker_.BaseUrl() + "/"}), &out,
                       std::chrono::seconds(60)),
            0)
      << out;
  ASSERT_TRUE(std::filesystem::exists(shot)) << out;
  std::string pixel;
  ASSERT_EQ(RunCommand({"/usr/bin/python3", std::string(TOVREK_SOURCE_DIR) + "/tests/integration/tracker_png_pixel.py",
                        shot.string(), "5", "5"},
                       &pixel, std::chrono::seconds(30)),
            0)
      << pixel;
  EXPECT_EQ(pixel.substr(0, pixel.find('\n')), kHeaderColour) << "the stylesheet was not applied";
}

// The café at a glance: a game named from the game list (hostile name kept as text),
// machines complete, downloading, stalled and gone, each state in words with the legend,
// and a page that reloads itself with no script.
TEST_F(TrackerBrowser, SummaryAndGamePageAnswerWhoHasWhichVersion) {
  // 56-58 announced 100 bytes left in SetUp. 59 finished and stays; 60 finished and left.
  ASSERT_EQ(Announce("127.0.0.59", "&port=6881&left=0&downloaded=4096&compact=1").substr(0, 15), "HTTP/1.1 200 OK");
  Announce("127.0.0.60", "&port=6881&left=0&downloaded=4096&compact=1");
  Announce("127.0.0.60", "&port=6881&left=0&downloaded=4096&event=stopped");
  // 56 and 57 keep reporting progress while the browser renders (however slow it is to
  // start); 58's bytes stand still past the stall time: stalled.
  std::atomic<bool> stop{false};
  std::thread progress([&] {
    for (int i = 1; i <= 600 && !stop.load(); ++i) {  // at most 3 minutes
      for (const char* from : {"127.0.0.56", "127.0.0.57"}) {
        Announce(from, "&port=6881&left=" + std::to_string(100000 - i) + "&downloaded=" + std::to_string(i) +
                           "&compact=1");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop.store(true);
      thread.join();
    }
  } joiner{stop, progress};
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  Announce("127.0.0.58", "&port=6881&left=100&compact=1");
  // The pages share one report, renewed at most once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const std::string summary = Dom("/");
  ExpectTemplates(summary, "summary");
  EXPECT_NE(summary.find("http-equiv=\"refresh\""), std::string::npos) << "the page does not reload itself";
  EXPECT_EQ(summary.find("<script"), std::string::npos) << "a game name became markup";
  const std::string name = "&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=/x&gt;";
  EXPECT_NE(summary.find(std::string("<a href=\"/?channel_info=") + kHashText + "\">" + name + "</a></td><td>7</td>"
                         "<td>01020304</td><td>1 + 1 gone</td><td>2</td><td class=\"state-stalled\">1</td>"),
            std::string::npos)
      << summary;
  struct Row {
    const char* ip;
    const char* state;
  };
  for (const Row& r : {Row{"127.0.0.56", "downloading"}, Row{"127.0.0.58", "stalled"},
                       Row{"127.0.0.59", "complete"}, Row{"127.0.0.60", "complete, left "}}) {
    const std::regex row(std::string("<tr class=\"state-[a-z ]+\"><td><a href=\"/\\?peer_ip=") + r.ip +
                         "\">[^<]*</a></td><td>[^<]*</td><td><a[^>]*>[^<]*</a></td><td>" + r.state);
    EXPECT_TRUE(std::regex_search(summary, row)) << r.ip << " " << r.state;
  }
  EXPECT_NE(summary.find("class=\"legend\""), std::string::npos);
  EXPECT_NE(summary.find("Server (0)"), std::string::npos);

  const std::string game = Dom(std::string("/?channel_info=") + kHashText);
  ExpectTemplates(game, "game page");
  EXPECT_NE(game.find("<h1>" + name + " (id 7), version 01020304</h1>"), std::string::npos) << game;
  EXPECT_NE(game.find("<tr class=\"state-stalled\">"), std::string::npos);
  EXPECT_NE(game.find("<tr class=\"state-complete gone\">"), std::string::npos);
  EXPECT_EQ(game.find("<script"), std::string::npos);

  Screenshot("/", "tracker_cafe_summary.png");
  Screenshot(std::string("/?channel_info=") + kHashText, "tracker_cafe_game.png");
}

}  // namespace
