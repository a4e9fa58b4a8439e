// Without --trace the long-running commands print only their own, documented lines (a
// lock IP picks an address and opens no console): a tracker, a sharer, a getter, a push
// and a pull on loopback, each process's whole output held against its line patterns.
// An engine trace (timers, tasks, sockets) or an error-level line of a normal event
// matches none of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

namespace tovrek::test {
namespace {

using namespace std::chrono_literals;

// Every non-empty line of `out` matches one of `patterns` (whole-line regexes).
void ExpectOnlyOwnLines(const std::string& what, const std::string& out, const std::vector<std::string>& patterns) {
  // The patterns are compiled once; regex_match must cover the whole line, so a pattern that fits
  // only part of a line does not admit it.
  std::vector<std::regex> res;
  for (const auto& p : patterns) res.emplace_back(p);
  std::istringstream in(out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // Blank lines are neither checked nor counted.
    if (line.empty()) continue;
    ++lines;
    bool known = false;
    // Once a pattern has matched, || stops the later regexes from being run for this line.
    for (const auto& re : res) known = known || std::regex_match(line, re);
    EXPECT_TRUE(known) << what << " printed a line that is not its own: \"" << line << "\"\n--- whole output:\n" << out;
  }
  // At least one line is required, so an empty output cannot pass the check vacuously.
  EXPECT_GT(lines, 0) << what;
}

const std::vector<std::string> kPorts = {"udp port \\d+", "tcp port \\d+", "http port \\d+"};
// Matches sizes like "500.0 KiB" or "17 B".
const char* const kSize = "[0-9.]+ (B|KiB|MiB|GiB)";

// a is taken by value, so the caller's list is left unchanged and the copy comes back with b
// appended.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CliOutput, LongRunningCommandsPrintOnlyTheirOwnLines) {
  TempDir tmp;
  // Blocks of 64 KiB over 600 KiB of data give several blocks, so get, pull and push all print
  // progress over more than one step.
  WriteFile(tmp / "game/data.bin", std::string(600 * 1024, 'x'));
  WriteFile(tmp / "game/readme.txt", "hello");
  std::string out;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "seed", (tmp / "game").string(), "--id", "7", "--block-size", "64"}, &out), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(TOV://\\S+=7)")));
  const std::string url = m[1];
  // The seed hash is the 40 upper-case hex digits between the last '&' and '='; pull takes it
  // apart from the URL.
  ASSERT_TRUE(std::regex_search(url, m, std::regex("&([0-9A-F]{40})=")));
  const std::string hash = m[1];

  TrackerProcess tracker;
  // Each process gets its own loopback address and NodeBasePort slot, so no two of them compete
  // for a port.
  ASSERT_TRUE(tracker.Start("127.0.0.81", NodeBasePort(22), (tmp / "t").string())) << tracker.output();
  const std::string trackerAt = "127.0.0.81:" + std::to_string(NodeBasePort(22));

  ChildProcess share;
  ASSERT_TRUE(share.Start({TOVREK_BIN, "share", (tmp / "game").string(), "--port", std::to_string(NodeBasePort(23)),
                           "--home", (tmp / "s").string(), "--lock-ip", "127.0.0.82", "--tracker", trackerAt}));
  // get must not start before the sharer says it is ready, or it would find no source.
  ASSERT_TRUE(share.WaitForOutput("share ready", 15s)) << share.output();
  // The sharer's HTTP port is P + 20 and its TCP port P + 10; get uses the first as its name
  // server, pull reads from the second.
  const std::string shareHttp = "127.0.0.82:" + std::to_string(NodeBasePort(23) + 20);
  const std::string shareTcp = "127.0.0.82:" + std::to_string(NodeBasePort(23) + 10);

  std::string got;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "get", url, (tmp / "got").string(), "--port", std::to_string(NodeBasePort(24)),
                        "--home", (tmp / "g").string(), "--lock-ip", "127.0.0.83", "--tracker", trackerAt,
                        "--name-server", shareHttp, "--timeout", "60"},
                       &got, 90s),
            0)
      << got;

  std::string pulled;
  // pull goes straight to the sharer's TCP port with the id and hash, with no tracker or name
  // server.
  ASSERT_EQ(RunCommand({TOVREK_BIN, "pull", "--from", shareTcp, "--id", "7", "--hash", hash, (tmp / "pulled").string(),
                        "--port", std::to_string(NodeBasePort(25)), "--home", (tmp / "p").string(), "--lock-ip",
                        "127.0.0.84"},
                       &pulled, 60s),
            0)
      << pulled;

  // Writing .keep creates the games folder, which --sync-root needs to exist.
  WriteFile(tmp / "games/.keep", "");
  NodeProcess target("127.0.0.85", NodeBasePort(26),
                     {"--trust", "127.0.0.86", "--sync-root", (tmp / "games").string()});
  ASSERT_TRUE(target.ready()) << target.output();
  std::string pushed;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "push", (tmp / "game").string(), "--to",
                        "127.0.0.85:" + std::to_string(target.ports().tcp), "--path", (tmp / "games/game").string(),
                        "--port", std::to_string(NodeBasePort(27)), "--home", (tmp / "u").string(), "--lock-ip",
                        "127.0.0.86"},
                       &pushed, 60s),
            0)
      << pushed;

  // Stopping by SIGTERM makes the sharer and tracker print their "stopping on signal" and
  // "stopped" lines. Their output is read only after both have ended, so it is complete.
  share.Stop(SIGTERM, 10s);
  tracker.Stop();
  const std::string size = kSize;
  // For example, "1.2 MiB of 2.0 MiB (1258291 of 2097152 bytes)".
  const std::string bytesOf = size + " of " + size + " \\(\\d+ of \\d+ bytes\\)";
  ExpectOnlyOwnLines("tracker", tracker.output(),
                     {"udp port \\d+", "http port \\d+", "announce url http://\\S+/announce", "tracker ready",
                      "stopping on signal \\d+", "tracker stopped"});
  ExpectOnlyOwnLines("share", share.output(),
                     With(kPorts, {"sharing TOV://\\S+ \\S+", "share ready", "callback \\d+ len -?\\d+ key -?\\d+",
                                   "stopping on signal \\d+", "share stopped"}));
  ExpectOnlyOwnLines("get", got,
                     {"state [A-Z_]+",
                      "progress \\d+% " + bytesOf + ", " + size + "/s \\(\\d+ B/s\\)( from server " + size + " peers " +
                          size + " partners \\d+( dropped \\d+ packets)?)?",
                      "complete: " + size + " \\(\\d+ bytes\\) in \\S+",
                      "fetched " + size + " \\(\\d+ bytes\\) in [0-9.]+ s \\(" + size + "/s\\)", "node stopped"});
  ExpectOnlyOwnLines("pull", pulled,
                     {"hashing \\d+/\\d+ blocks", "progress " + bytesOf + ", " + size + "/s", "complete: \\S+",
                      "received " + bytesOf + " in [0-9.]+ s \\(" + size + "/s\\); \\d+ local blocks hashed",
                      "url TOV://\\S+"});
  ExpectOnlyOwnLines("push", pushed,
                     {"push sent \\S+ to \\S+", "progress \\d+% " + bytesOf + ", " + size + "/s",
                      "push ok: sent " + bytesOf});
}

}  // namespace
}  // namespace tovrek::test
