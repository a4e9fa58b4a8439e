// What an operator running TovRek as a service meets: the options file of the long-running
// commands (every option a key, mistakes named before anything starts, the command line
// winning), `tovrek status` against a real tracker (URL checked first, credentials,
// tables and JSON), and `tovrek attach` reaching a tracker and a sharer as it reaches a node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "node_process.h"
#include "status_table.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tracker_process.h"

namespace tovrek::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTrackerIp = "127.0.0.140";
// The same 20-byte info hash is given twice: percent-encoded for announce queries, and as
// upper-case hex for GameInfo.xml.
const char kHashQuery[] = "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14";
const char kHashText[] = "0102030405060708090A0B0C0D0E0F1011121314";

// Runs the tovrek binary with a 30 s limit and extra environment entries, returning its exit
// status and leaving its output in out.
int Tovrek(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {TOVREK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, out, 30s, env);
}

TEST(ConfigFile, MistakesAreNamedBeforeAnythingStarts) {
  TempDir dir;
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* said;
  };
  // Each text must make `share --config` exit non-zero and print the quoted words. Out-of-range
  // values are named by their command-line option. The last text is well formed but sets no dirs,
  // so its message must also point back at the file.
  const Case cases[] = {
      {nullptr, "cannot open it"},
      {"[share]\nprot = 6000\n", "line 2: [share] has no option \"prot\""},
      {"[share]\nport = 6000\nport = 6100\n", "line 3: \"port\" is given a second time (line 2)"},
      {"[share]\ntrace = maybe\n", "line 2: trace wants true or false"},
      {"[share]\nport 6000\n", "line 2 is no \"key = value\" nor [section]"},
      {"[share]\nport = 99999\ndirs = /x\n", "--port"},
      {"[share]\nclient-type = 70000\ndirs = /x\nport = 6000\n", "--client-type"},
      {"[share]\nport = 6000\n", "(options were also read from"},
  };
  for (const Case& c : cases) {
    const std::string file = (dir / "share.ini").string();
    // The file is removed each round, so the nullptr case finds nothing left over from the case
    // before.
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << c.text;
    std::string out;
    EXPECT_NE(Tovrek({"share", "--config", file}, &out), 0) << (c.text ? c.text : "no file");
    EXPECT_NE(out.find(c.said), std::string::npos) << (c.text ? c.text : "no file") << "\n" << out;
    // The share must never have reached its ready line.
    EXPECT_EQ(out.find("share ready"), std::string::npos) << out;
  }
}

// Every long option of every long-running command is a key of its section: the help's
// options, written into a file with values of their kind, are all taken.
TEST(ConfigFile, EveryOptionOfEveryLongRunningCommandIsAKey) {
  TempDir dir;
  for (const char* command : {"share", "tracker", "node", "get"}) {
    std::string help;
    ASSERT_EQ(Tovrek({command, "--help"}, &help), 0) << help;
    // Matches a long option at the start of an indented help line, so "\n  --lock-ip" captures
    // lock-ip; the set drops repeats.
    const std::regex option("\\n\\s+--([a-z][a-z-]*)");
    std::set<std::string> keys;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
      keys.insert((*it)[1]);
    }
    // help and config govern reading the file itself, so they are not keys to put in it.
    keys.erase("help");
    keys.erase("config");
    // Stops a help layout the pattern no longer matches from passing with an almost empty file.
    ASSERT_GE(keys.size(), 4u) << command << "\n" << help;
    std::string ini = std::string("[") + command + "]\n";
    for (const std::string& key : keys) {
      // Any option not named below is given a path.
      std::string value = "/tmp/x";
      if (key == "trace" || key == "keep-sharing" || key == "shell" || key == "full") value = "false";
      if (key == "port") value = "6000";
      if (key == "client-type") value = "4";
      if (key == "timeout" || key == "stall-seconds") value = "30";
      if (key == "check") value = "fast";
      if (key == "limit") value = "0,0";
      if (key == "lock-ip" || key == "trust") value = "127.0.0.1";
      if (key == "tracker" || key == "name-server" || key == "content-host") value = "127.0.0.1:7000";
      ini += key + " = " + value + "\n";
    }
    const std::string file = (dir / (std::string(command) + ".ini")).string();
    std::ofstream(file) << ini;
    std::string out;
    // --help after the file was read: every key was known and every value converted.
    EXPECT_EQ(Tovrek({command, "--config", file, "--help"}, &out), 0) << command << "\n" << ini << out;
  }
}

// The examples shipped in etc/tovrek are read by their commands without a complaint.
TEST(ConfigFile, ShippedExamplesAreValid) {
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TOVREK_SOURCE_DIR) / "etc/tovrek")) {
    if (entry.path().extension() != ".ini") continue;
    const std::string name = entry.path().filename().string();
    // The command is the part of the file name before the first '-', so a file named share-x.ini
    // runs share.
    const std::string command = name.substr(0, name.find('-'));
    std::string out;
    EXPECT_EQ(Tovrek({command, "--config", entry.path().string(), "--help"}, &out), 0) << name << "\n" << out;
    ++checked;
  }
  // Without this floor, an empty example folder would pass with nothing checked.
  EXPECT_GE(checked, 4u);
}

TEST(ConfigFile, TrackerTakesItsFileAndTheCommandLineWins) {
  TempDir home;
  // Slots 28 and 29 give two distinct ports for this test process.
  const uint16_t fromFile = NodeBasePort(28);
  const uint16_t fromLine = NodeBasePort(29);
  const std::string file = (home / "tracker.ini").string();
  // A file of several sections: each command reads its own.
  std::ofstream(file) << "# the café's tracker\n[node]\nport = 1\n[tracker]\nport = " << fromFile
                      << "\nlock-ip = " << kTrackerIp << "\nhome = " << home.str() << "\nstall-seconds = 12\n";
  // The first run takes the port from the file. The second adds --port, which must win while the
  // file's other keys still apply.
  for (const bool override : {false, true}) {
    ChildProcess child;
    std::vector<std::string> argv = {TOVREK_BIN, "tracker", "--config", file};
    if (override) {
      argv.push_back("--port");
      argv.push_back(std::to_string(fromLine));
    }
    ASSERT_TRUE(child.Start(argv));
    ASSERT_TRUE(child.WaitForOutput("tracker ready", 15s)) << child.output();
    const uint16_t want = override ? fromLine : fromFile;
    // The trailing newline stops a port that is a prefix of a longer number from matching.
    EXPECT_NE(child.output().find("udp port " + std::to_string(want) + "\n"), std::string::npos) << child.output();
    // The test expects the HTTP status page on the UDP port plus 20. The file's stall-seconds must
    // show there on both runs.
    const std::string json = HttpGetFrom("127.0.0.141", kTrackerIp, static_cast<uint16_t>(want + 20), "/status.json");
    EXPECT_NE(json.find("\"stall_after_s\": 12"), std::string::npos) << json;
    EXPECT_EQ(child.Stop(SIGTERM, 10s), 0);
  }
}

// Runs a TrackerProcess in its own home at slot 28. Start must come after any files the tracker
// reads have been written into home_.
class StatusCli : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(tracker_.Start(kTrackerIp, NodeBasePort(28), home_.str(), extra)) << tracker_.output();
  }
  // Announces the shared hash from the source address `from`, so each distinct address is a
  // separate machine to the tracker; rest carries the remaining query.
  void Announce(const char* from, const std::string& rest) {
    const std::string answer = HttpGetFrom(from, kTrackerIp, tracker_.http(),
                                           std::string("/announce?info_hash=") + kHashQuery + rest);
    // Only the first 15 characters of the status line are compared.
    ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << from;
  }
  TempDir home_;
  TrackerProcess tracker_;
};

TEST_F(StatusCli, UrlIsCheckedBeforeAnyConnection) {
  struct Case {
    const char* url;
    int status;
    const char* said;
  };
  // Exit status 2 marks a URL rejected before any connection. Only the last case, a well-formed
  // URL to an address with no listener, gets as far as connecting, and it fails with 1.
  for (const Case& c : {Case{"ftp://127.0.0.1/", 2, "starts with http://"},
                        Case{"https://127.0.0.1/", 2, "plain HTTP"},
                        Case{"http://127.0.0.1:0/", 2, "the port \"0\""},
                        Case{"http://127.0.0.1:70000/", 2, "the port \"70000\""},
                        Case{"http://admin:pw@127.0.0.1/", 2, "put no credentials in the URL"},
                        Case{"http://127.0.0.1:7020/peers", 2, "is not the tracker's status"},
                        Case{"http://bad_host/", 2, "cannot hold"},
                        Case{"http://127.0.0.142:9/", 1, "cannot connect to 127.0.0.142:9"}}) {
    std::string out;
    EXPECT_EQ(Tovrek({"status", c.url}, &out), c.status) << c.url << "\n" << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.url << "\n" << out;
  }
}

TEST_F(StatusCli, TablesAndJsonShowTheTrackersViewBehindItsCredentials) {
  // Maps the hash to game 7, Racer, version 2.1, so the tables can show a name instead of the
  // hash.
  std::ofstream(home_ / "GameInfo.xml") << "<ListRoot><Game><GameId>7</GameId><GameName>Racer</GameName>"
                                           "<Version>2.1</Version><IndexHash>"
                                        << kHashText << "</IndexHash></Game></ListRoot>";
  std::ofstream(home_ / "tracker.xml") << "<Tracker><RegServer>127.0.0.1:9</RegServer><UserName>cafe</UserName>"
                                          "<Password>secret</Password></Tracker>";
  // The XML config carries the user name and password that the status pages demand.
  Start({"--xml-config", (home_ / "tracker.xml").string()});
  // left=0 makes .143 complete; left=500 with downloaded=500 makes .144 half done, 50.0 %.
  Announce("127.0.0.143", "&port=6881&left=0&downloaded=1000&compact=1");
  Announce("127.0.0.144", "&port=6881&left=500&downloaded=500&compact=1");
  const std::string url = tracker_.BaseUrl() + "/";

  std::string out;
  // Without --user, the tracker's demand for credentials ends the command with status 1.
  EXPECT_EQ(Tovrek({"status", url}, &out), 1) << out;
  EXPECT_NE(out.find("asks for credentials"), std::string::npos) << out;
  // The password is given only through TOVREK_TRACKER_PASSWORD in the environment.
  EXPECT_EQ(Tovrek({"status", url, "--user", "cafe"}, &out, {"TOVREK_TRACKER_PASSWORD=wrong"}), 1) << out;
  EXPECT_NE(out.find("refused the user name or password"), std::string::npos) << out;

  ASSERT_EQ(Tovrek({"status", url, "--user", "cafe"}, &out, {"TOVREK_TRACKER_PASSWORD=secret"}), 0) << out;
  EXPECT_NE(out.find("1 games, 2 machines online"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Racer +7 2\\.1 +1\\+0 +1 "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("127\\.0\\.0\\.143 .*Racer +2\\.1 +complete +100\\.0 %"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("127\\.0\\.0\\.144 .*downloading +50\\.0 %"))) << out;

  ASSERT_EQ(Tovrek({"status", url, "--json", "--user", "cafe"}, &out, {"TOVREK_TRACKER_PASSWORD=secret"}), 0) << out;
  // Parsing starts at the first brace, so any text printed before the JSON is skipped.
  const nlohmann::json doc = nlohmann::json::parse(out.substr(out.find('{')));
  ASSERT_EQ(doc["games"].size(), 1u);
  EXPECT_EQ(doc["games"][0]["name"], "Racer");
  EXPECT_EQ(doc["games"][0]["complete"], 1);
  EXPECT_EQ(doc["machines"].size(), 2u);
  // The password must not appear in the tracker's own output.
  EXPECT_EQ(tracker_.output().find("secret"), std::string::npos);
}

// The pages name a game from a seeds folder; what in the folder is no seed (a FIFO, a link
// to a device, junk) is passed over without a hang.
TEST_F(StatusCli, SeedsFolderNamesTheGameAndSkipsWhatIsNoSeed) {
  TempDir game, seeds;
  std::ofstream(game / "a.txt") << "hello";
  std::string out;
  // Seeding writes .tovrek_seed_info into the game folder and prints a TOV link whose 40 hex
  // digits are the info hash.
  ASSERT_EQ(Tovrek({"seed", game.str(), "--id", "77", "--name", "Racer"}, &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("TOV://Racer&\\d+&([0-9A-F]{40})=77"))) << out;
  const std::string hash = m[1];
  std::filesystem::copy_file(game / ".tovrek_seed_info", seeds / "racer.seed");
  // A FIFO with no writer blocks a plain open for reading, and /dev/zero never ends; the tracker
  // must pass over both.
  ASSERT_EQ(mkfifo((seeds / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", seeds / "zero");
  std::ofstream(seeds / "junk.seed") << "not a seed";
  Start({"--seeds", seeds.str()});
  std::string query;
  // Percent-encodes each hex pair, so "AB12" becomes "%AB%12".
  for (size_t i = 0; i < hash.size(); i += 2) query += "%" + hash.substr(i, 2);
  const std::string answer =
      HttpGetFrom("127.0.0.146", kTrackerIp, tracker_.http(), "/announce?info_hash=" + query + "&port=1&left=0");
  ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  const std::string json = HttpGetFrom("127.0.0.146", kTrackerIp, tracker_.http(), "/status.json");
  // The body begins after the blank line that ends the HTTP headers.
  const nlohmann::json doc = nlohmann::json::parse(json.substr(json.find("\r\n\r\n") + 4));
  ASSERT_EQ(doc["games"].size(), 1u) << json;
  EXPECT_EQ(doc["games"][0]["name"], "Racer");
  EXPECT_EQ(doc["games"][0]["id"], 77);
  // With no version given, the game is expected to show the first 8 hex digits of its hash.
  EXPECT_EQ(doc["games"][0]["version"], hash.substr(0, 8));
  // A seeds path that does not exist is named before the tracker starts.
  EXPECT_EQ(Tovrek({"tracker", "--port", "7000", "--seeds", (seeds / "nothing").string()}, &out), 2);
  EXPECT_NE(out.find("no such seed file or folder"), std::string::npos) << out;
}

// `tovrek attach` reaches every command that runs a node, not only `tovrek node`.
TEST(ShellAttach, ReachesATrackerAndASharer) {
  TempDir trackerHome, shareHome, game;
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start(kTrackerIp, NodeBasePort(28), trackerHome.str())) << tracker.output();
  std::ofstream(game / "a.txt") << "hello";
  std::string out;
  ASSERT_EQ(Tovrek({"seed", game.str(), "--id", "5"}, &out), 0) << out;
  ChildProcess sharer;
  ASSERT_TRUE(sharer.Start({TOVREK_BIN, "share", game.str(), "--port", std::to_string(NodeBasePort(29)), "--home",
                            shareHome.str(), "--lock-ip", "127.0.0.145"}));
  ASSERT_TRUE(sharer.WaitForOutput("share ready", 15s)) << sharer.output();
  for (const TempDir* home : {&trackerHome, &shareHome}) {
    // Both homes get the same script: print the version, then leave the shell.
    std::ofstream(*home / "script.txt") << "version\nexit yes\n";
    // sh receives the binary as $0 and the home as $1, and feeds the script to attach on standard
    // input.
    ASSERT_EQ(RunCommand({"/bin/sh", "-c", "exec \"$0\" attach --home \"$1\" < \"$1/script.txt\"", TOVREK_BIN,
                          home->str()},
                         &out, 20s),
              0)
        << out;
    // "Build:" in the output shows that the attached shell answered the version command.
    EXPECT_NE(out.find("Build:"), std::string::npos) << home->str() << "\n" << out;
  }
  EXPECT_EQ(sharer.Stop(SIGTERM, 10s), 0);
  EXPECT_EQ(tracker.Stop(), 0);
}

// The status document comes from the network: what it holds reaches the terminal only as
// text, and a document of the wrong shape is shown as far as it goes, never a crash.
TEST(StatusTables, NetworkTextCannotDriveTheTerminal) {
  std::string out;
  // Text that is not JSON, or JSON that is not an object, is refused.
  EXPECT_FALSE(tovrek::cli::StatusTables("not json", &out));
  EXPECT_FALSE(tovrek::cli::StatusTables("[1, 2]", &out));
  // Fields of the wrong type are accepted and shown as empty.
  ASSERT_TRUE(tovrek::cli::StatusTables(R"({"games": 5, "machines": {"a": 1}, "totals": []})", &out));
  EXPECT_NE(out.find("0 games, 0 machines online"), std::string::npos) << out;
  // The strings carry ESC-led terminal sequences, a BEL and the single C1 control U+009B.
  ASSERT_TRUE(tovrek::cli::StatusTables(
      R"({"games": [{"name": "\u001b[2JRacer", "hash": "AB", "version": "\u009b31m"}],
          "machines": [{"address": "10.0.0.1\u0007", "online": true,
                        "games": [{"hash": "AB", "state": "\u001b]0;title\u0007done"}]}]})",
      &out));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\a'), std::string::npos) << out;
  // U+009B is the two bytes C2 9B in UTF-8.
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  // The escape character is shown as '?', and the text after it is kept.
  EXPECT_NE(out.find("?[2JRacer"), std::string::npos) << out;
}

}  // namespace
}  // namespace tovrek::test
