// The shell of a running `tovrek node` through `tovrek attach`: a script of commands on
// standard input runs inside the node and its output comes back; the Unix socket is the
// owner's alone, a link planted at its name is left alone, and "dump" ends the node
// cleanly after writing a readable dump. `tovrek node --shell` reads its own input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node_process.h"
#include "node_wire.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tovrek::test::ChildProcess;
using tovrek::test::NodeBasePort;
using tovrek::test::RunCommand;
using tovrek::test::TempDir;
using tovrek::test::UdpEndpoint;

namespace {

// Name under a node's home at which the tests expect the shell's Unix socket; `tovrek attach` is
// given only the home and must find the socket there.
constexpr const char* kSocketName = "tovrek-shell.sock";

// A node with its program directory in home, on a loopback address of its own.
class ShellNode {
 public:
  // Extra arguments go after the common ones, so a test can add flags such as --trace. The node
  // counts as ready only when it printed "node ready" within 15 s.
  ShellNode(const TempDir& home, const char* ip, int slot, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {TOVREK_BIN, "node", "--port", std::to_string(NodeBasePort(slot)), "--home",
                                     home.str(), "--lock-ip", ip};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // WaitForOutput runs only when Start succeeded; on either failure ready_ stays false and the
    // tests stop on ASSERT_TRUE(ready()) with the child's output.
    ready_ = child_.Start(argv) && child_.WaitForOutput("node ready", 15s);
  }
  bool ready() const { return ready_; }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
  bool ready_ = false;
};

// Runs `tovrek attach --home home` with script on its standard input.
int Attach(const TempDir& home, const std::string& script, std::string* out) {
  const std::string scriptFile = (home / "script.txt").string();
  // The temporary ofstream is flushed and closed at the end of this statement, so the whole script
  // is on disk before attach starts reading it.
  std::ofstream(scriptFile) << script;
  // Standard input has to be redirected from a file, so the command goes through /bin/sh: "$0" is
  // TOVREK_BIN, "$1" the home and "$2" the script file. exec replaces the shell, so the status
  // returned is attach's own.
  return RunCommand({"/bin/sh", "-c", std::string("exec \"$0\" attach --home \"$1\" < \"$2\""), TOVREK_BIN, home.str(),
                     scriptFile},
                    out, 20s);
}

// Counts overlapping hits, since each search restarts one byte after the last hit: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ShellAttach, ScriptRunsInsideTheNode) {
  TempDir home;
  ShellNode node(home, "127.0.0.41", 0);
  ASSERT_TRUE(node.ready()) << node.child().output();
  std::string out;
  // The script ends with a second "version" after "exit yes". The Count check below shows nothing
  // after the exit ran, since only one version line may appear.
  const std::string script =
      "show_task\n"
      "show_timer\n"
      "  info\n"
      "set_speed 100,50\n"
      "slot_timeout 400\n"
      "slot_timeout 800\n"
      "log_level\n"
      "log_level 6\n"
      "log_level\n"
      "version\n"
      "no_such_word\n"
      "exit yes\n"
      "version\n";
  // A non-zero status fails here before any of the output checks run.
  ASSERT_EQ(Attach(home, script, &out), 0) << out;
  EXPECT_NE(out.find("Task  name:tClientPeer"), std::string::npos) << out;
  EXPECT_NE(out.find("name:Speed Limiter"), std::string::npos) << "timer list: " << out;
  EXPECT_NE(out.find("Private ip:127.0.0.41:"), std::string::npos) << out;
  // The speeds are taken in KiB: 100 becomes 100 * 1024 = 102400 and 50 becomes 50 * 1024 = 51200.
  EXPECT_NE(out.find("Set Speed Limiter D:102400 U:51200"), std::string::npos) << out;
  // The expected output shows 400 is not taken: the timeout still reads 0 after it, and only 800
  // is shown back.
  EXPECT_NE(out.find("slot timeout:0\n"), std::string::npos) << "400 is ignored: " << out;
  EXPECT_NE(out.find("slot timeout:800\n"), std::string::npos) << out;
  // The first bare log_level reports the default level, 5; after "log_level 6" the second one
  // reports 6.
  EXPECT_NE(out.find("Curr Leve:5\n"), std::string::npos) << "notices are kept by default: " << out;
  EXPECT_NE(out.find("Curr Leve:6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("no_such_word: No such command.\n"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "2.95.1875 Build:Oct 31 2011:17:08:03\n"), 1u) << "nothing after exit yes: " << out;
  // The node's own output did not get the shell's lines, and the node keeps running.
  EXPECT_EQ(node.child().output().find("Set Speed Limiter"), std::string::npos) << node.child().output();
  EXPECT_EQ(node.child().Stop(SIGTERM, 10s), 0);
}

// lstat inspects the name itself without following a link. The socket must be mode 0600 and owned
// by the effective uid this test runs as.
TEST(ShellAttach, SocketIsTheOwnersAloneAndGoesWithTheNode) {
  TempDir home;
  const std::filesystem::path sock = home / kSocketName;
  {
    ShellNode node(home, "127.0.0.42", 1);
    ASSERT_TRUE(node.ready()) << node.child().output();
    struct stat st {};
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(node.child().Stop(SIGTERM, 10s), 0);
  }
  // symlink_status is used so that even a dangling link left at the name would count as still
  // present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock))) << "removed on exit";
  std::string out;
  // With the node gone and its socket removed, attach must fail instead of waiting.
  EXPECT_NE(Attach(home, "version\n", &out), 0) << "no node, no shell: " << out;
}

// The link at the socket name is created before the node starts. The node must report "no shell
// socket", leave the link and its target untouched, and not remove the link when it stops.
TEST(ShellAttach, PlantedLinkIsNotFollowed) {
  TempDir home;
  const std::filesystem::path target = home / "victim.txt";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, home / kSocketName);
  ShellNode node(home, "127.0.0.43", 2);
  ASSERT_TRUE(node.ready()) << node.child().output();
  EXPECT_NE(node.child().output().find("no shell socket"), std::string::npos) << node.child().output();
  EXPECT_TRUE(std::filesystem::is_symlink(home / kSocketName));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(node.child().Stop(SIGTERM, 10s), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(home / kSocketName)) << "not ours to remove";
}

TEST(ShellAttach, DumpWritesAReadableDumpAndEndsTheNodeCleanly) {
  TempDir home;
  ShellNode node(home, "127.0.0.44", 3);
  ASSERT_TRUE(node.ready()) << node.child().output();
  std::string out;
  // The status is not checked because the dump command ends the node the shell is running in.
  Attach(home, "dump\n", &out);
  EXPECT_NE(out.find("dump written to"), std::string::npos) << out;
  // The node has to exit by itself with status 0; no signal is sent here.
  EXPECT_EQ(node.child().Wait(10s), 0) << node.child().output();
  std::vector<std::filesystem::path> dumps;
  for (const auto& e : std::filesystem::directory_iterator(home / "log")) {
    // rfind with position 0 is a prefix test, so only names starting with "dump-" count; exactly
    // one such file must exist.
    if (e.path().filename().string().rfind("dump-", 0) == 0) dumps.push_back(e.path());
  }
  ASSERT_EQ(dumps.size(), 1u);
  std::ifstream in(dumps[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("TASK LIST"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("timer list"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Private ip:127.0.0.44:"), std::string::npos) << text.str();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home / kSocketName)));
}

TEST(ShellAttach, PacketCommandsLeaveFromTheNode) {
  TempDir home;
  ShellNode node(home, "127.0.0.46", 5);
  ASSERT_TRUE(node.ready()) << node.child().output();
  UdpEndpoint peer("127.0.0.47");
  ASSERT_TRUE(peer.ok());
  // Each command is sent to the peer's address and port. A zero taskId or clientType skips that
  // check, so ping is checked only by its packet type.
  struct Case {
    const char* command;
    uint16_t type;
    uint32_t taskId;      // 0: not checked
    uint16_t clientType;  // 0: not checked
  };
  const Case cases[] = {{"open_peer_console", TEE_PEER_OPEN_CONSOL, 0x201, 0x1132}, {"ping", TEE_PEER_PING, 0, 0}};
  for (const Case& c : cases) {
    std::string out;
    // "exit yes" ends the script right after the command. The datagram checked is whatever reaches
    // the peer within 5 s.
    Attach(home, std::string(c.command) + " 127.0.0.47 " + std::to_string(peer.port()) + "\nexit yes\n", &out);
    auto datagram = peer.Recv(5s);
    ASSERT_TRUE(datagram.has_value()) << c.command << ": " << out;
    PacketHeader head;
    // Only the header is decoded; Peek fails when the datagram is too short to hold one.
    ASSERT_TRUE(PacketHeader::Peek(datagram->data(), datagram->size(), &head)) << c.command;
    EXPECT_EQ(head.nType, c.type) << c.command;
    if (c.taskId) {
      EXPECT_EQ(head.nTaskId, c.taskId) << c.command;
    }
    if (c.clientType) {
      EXPECT_EQ(head.nClientType, c.clientType) << c.command;
    }
  }
  EXPECT_EQ(node.child().Stop(SIGTERM, 10s), 0);
}

TEST(ShellNodeOption, EngineLinesOnlyWithTrace) {
  for (bool trace : {false, true}) {
    TempDir home;
    std::vector<std::string> extra;
    if (trace) extra.push_back("--trace");
    // Both runs reuse one address but take slots 6 and 7, so their ports differ even though the
    // first node has already been stopped.
    ShellNode node(home, "127.0.0.48", 6 + (trace ? 1 : 0), extra);
    ASSERT_TRUE(node.ready()) << node.child().output();
    EXPECT_EQ(node.child().Stop(SIGTERM, 10s), 0);
    const std::string out = node.child().output();
    // The engine's "P2PInit---->" line must appear exactly when --trace was given.
    EXPECT_EQ(out.find("P2PInit---->") != std::string::npos, trace) << out;
  }
}

TEST(ShellNodeOption, ShellOnStandardInputEndsTheNode) {
  TempDir home;
  const std::string scriptFile = (home / "script.txt").string();
  std::ofstream(scriptFile) << "version\nexit yes\n";
  std::string out;
  // Same /bin/sh redirection as in Attach; --shell makes the node read the script from its own
  // standard input.
  const int status =
      RunCommand({"/bin/sh", "-c", "exec \"$0\" node --shell --port \"$1\" --home \"$2\" --lock-ip 127.0.0.45 < \"$3\"",
                  TOVREK_BIN, std::to_string(NodeBasePort(4)), home.str(), scriptFile},
                 &out, 20s);
  // "exit yes" must end both the shell and the node with status 0, which the closing "shell ended"
  // and "node stopped" lines confirm.
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("2.95.1875 Build:"), std::string::npos) << out;
  EXPECT_NE(out.find("shell ended"), std::string::npos) << out;
  EXPECT_NE(out.find("node stopped"), std::string::npos) << out;
}

}  // namespace
