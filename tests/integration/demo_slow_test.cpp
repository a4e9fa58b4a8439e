// `tovrek demo` end to end at a small size: a tracker, a café server and two machines as
// real processes, the swarm download, the full checks, the LAN push and pull. And a demo
// whose machine cannot bind its port says which one and leaves nothing running.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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
  EXPECT_NE(out.find("127.0.0.23:27830"), std::string::npos) << out;
  EXPECT_EQ(ProcessesOnPort("27830"), 0);
}

}  // namespace
}  // namespace tovrek::test
