// `tovrek tracker` driven from the outside over HTTP on loopback addresses: announces of
// two clients meet, the pages ask for the credentials, traversal attempts read nothing, and
// the password never reaches the output. Every process is stopped with SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "node_process.h"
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

}  // namespace
