// `tovrek demo` end to end at a small size: a tracker, a café server and two machines as
// real processes, the swarm download, the full checks, the LAN push and pull. A demo
// whose machine cannot bind its port says which one and leaves nothing running, and one
// stopped by a signal to its own process cleans up after itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovrek::test {
namespace {

// Processes whose command line names this port (the demo passes it to every node).
int ProcessesOnPort(const std::string& port) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : cmd) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--port" && args[i + 1] == port && args[0].find("tovrek") != std::string::npos) ++count;
    }
  }
  closedir(proc);
  return count;
}

TEST(Demo, SwarmThenPushAndPullEveryCopyVerified) {
  TempDir dir;
  std::string out;
  const int rc = RunCommand({TOVREK_BIN, "demo", "--size", "4", "--getters", "2", "--port", "27800", "--timeout",
                             "120", "--dir", (dir.path() / "scratch").string()},
                            &out, std::chrono::seconds(300));
  ASSERT_EQ(rc, 0) << out;
  for (const char* step : {"every machine complete", "machine2   ", "Pushed to machine 1", "holds the new version",
                           "Machine 2 pulled", "Demo finished: every copy verified."}) {
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  }
  EXPECT_EQ(ProcessesOnPort("27800"), 0);
}

TEST(Demo, APortAlreadyTakenIsNamedAndNoNodeIsLeftBehind) {
  // Machine 2 of the demo would take UDP port 27830 on 127.0.0.23.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(27830);
  inet_pton(AF_INET, "127.0.0.23", &a.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TempDir dir;
  std::string out;
  const int rc = RunCommand({TOVREK_BIN, "demo", "--size", "2", "--getters", "2", "--port", "27830", "--timeout",
                             "60", "--dir", (dir.path() / "scratch").string()},
                            &out, std::chrono::seconds(120));
  close(s);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("machine2"), std::string::npos) << out;
  EXPECT_NE(out.find("UDP port 27830 on 127.0.0.23 is taken"), std::string::npos) << out;
  EXPECT_EQ(ProcessesOnPort("27830"), 0);
}

// A stop signal sent to the demo's own process (not to its whole group, as a terminal's
// Ctrl-C does) ends it: its nodes stop and its temporary scratch folder goes.
TEST(Demo, ASignalToTheDemoAloneStopsItAndRemovesItsScratchFolder) {
  for (int sig : {SIGTERM, SIGINT}) {
    ChildProcess demo;
    ASSERT_TRUE(demo.Start({TOVREK_BIN, "demo", "--size", "16", "--getters", "2", "--port", "27860", "--timeout", "120"}));
    // Stopped while the machines download, with every node running.
    ASSERT_TRUE(demo.WaitForOutput("3. The machines download", std::chrono::seconds(120))) << demo.output();
    std::smatch m;
    const std::string head = demo.output();
    ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(scratch folder (\S+)\))"))) << head;
    const std::string scratch = m[1];
    ASSERT_TRUE(std::filesystem::exists(scratch));
    ASSERT_EQ(kill(demo.pid(), sig), 0);
    EXPECT_EQ(demo.Wait(std::chrono::seconds(60)), 1) << demo.output();
    EXPECT_NE(demo.output().find("Demo stopped on a signal"), std::string::npos) << demo.output();
    EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
    EXPECT_EQ(ProcessesOnPort("27860"), 0);
  }
}

}  // namespace
}  // namespace tovrek::test
