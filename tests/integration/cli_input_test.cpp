// What the operator's commands do with a wrong option: each is refused before anything
// starts, with exit status 2 and a line that names the value and says what is wrong.
// Ports already taken are among them: a command never moves on to another port, where
// the nodes and scripts pointed at the asked one would not find it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovrek::test {
namespace {

using namespace std::chrono_literals;

const char* const kIp = "127.0.0.71";

// A socket of `type` bound (and for TCP listening) on kIp:port, closed with the object.
class HeldPort {
 public:
  // SOCK_CLOEXEC closes the socket across exec, so a command started by RunCommand does not
  // inherit it and cannot hold the port itself.
  HeldPort(int type, uint16_t port) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kIp, &a.sin_addr);
    // ok_ is true only if the socket opened and bound, and, for TCP only, began listening. A UDP
    // socket is held by bind alone.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          (type != SOCK_STREAM || listen(fd_, 4) == 0);
  }
  // Closing at scope end frees the port, so each block below holds only its own port.
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// args come after the binary, status is the expected exit code, and says is a substring the
// combined output must contain.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string says;
};

// Runs the binary with a 30 s bound. On failure it prints the command line and the whole output,
// so a broken case is named.
void Expect(const Case& c) {
  std::vector<std::string> argv{TOVREK_BIN};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::string out;
  std::string line;
  for (const auto& a : c.args) line += a + " ";
  EXPECT_EQ(RunCommand(argv, &out, 30s), c.status) << line << "\n" << out;
  EXPECT_NE(out.find(c.says), std::string::npos) << line << "\n" << out;
}

// The game folder is seeded first, with id 5, so the cases that use it fail only on the option
// under test.
TEST(CliInput, WrongValuesAreNamedBeforeAnythingStarts) {
  TempDir tmp;
  WriteFile(tmp / "game/a.txt", "hello");
  std::string out;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "seed", (tmp / "game").string(), "--id", "5"}, &out), 0) << out;
  const std::string game = (tmp / "game").string();
  const std::string home = (tmp / "home").string();
  // NodeBasePort is given a number of its own per test (20 here, 21 below), so this test's ports
  // stay apart from the others'.
  const std::string port = std::to_string(NodeBasePort(20));
  const std::string hash(40, 'A');
  // A well-formed URL (40 'A' digits, size 5, id 5), so cases using it can fail only on another
  // option.
  const std::string url = "TOV://game&5&" + hash + "=5";
  const Case cases[] = {
      {{"node", "--port", port, "--home", home, "--lock-ip", "banana"}, 2, "--lock-ip banana: not an IPv4 address"},
      {{"node", "--port", port, "--home", home, "--lock-ip", "192.0.2.1"},
       2,
       "--lock-ip 192.0.2.1: not an address of this machine"},
      {{"node", "--port", "65530", "--home", home, "--lock-ip", kIp}, 2, "--port 65530: wants 1-65515"},
      {{"node", "--port", port, "--home", home, "--lock-ip", kIp, "--tracker", "tracker.lan"},
       2,
       "--tracker wants HOST:PORT"},
      {{"node", "--port", port, "--home", home, "--lock-ip", kIp, "--deploy-dir", (tmp / "none").string()},
       2,
       "--deploy-dir " + (tmp / "none").string() + ": not an existing folder"},
      {{"share", game, "--port", port, "--home", home, "--lock-ip", "10.0.0"}, 2, "--lock-ip 10.0.0: not an IPv4"},
      {{"share", game, "--port", port, "--home", home, "--tracker", "127.0.0.1:0"}, 2, "--tracker wants HOST:PORT"},
      {{"get", "TOV://game&5&ZZZZ=5", game, "--port", port, "--name-server", "127.0.0.1:80"},
       2,
       "the hash after the second '&' (at character 14) wants 40 hexadecimal digits"},
      {{"get", "http://game", game, "--port", port, "--name-server", "127.0.0.1:80"},
       2,
       "wants to start with \"TOV://\""},
      {{"get", "TOV://game&5x&" + hash + "=5", game, "--port", port, "--name-server", "127.0.0.1:80"},
       2,
       "the size after the first '&' (at character 12) wants decimal digits"},
      {{"get", "TOV://game&5&" + hash + "=x", game, "--port", port, "--name-server", "127.0.0.1:80"},
       2,
       "the game id after '=' (at character 55) wants a decimal number"},
      {{"get", url, game, "--port", port, "--name-server", "names.lan"}, 2, "--name-server wants HOST:PORT"},
      {{"push", game, "--to", "banana:6010", "--path", "/x", "--port", port}, 2, "\"banana\" is not an IPv4 address"},
      {{"push", game, "--to", "127.0.0.1", "--path", "/x", "--port", port}, 2, "--to 127.0.0.1: wants IP:PORT"},
      {{"pull", "--from", "127.0.0.1:99999", "--id", "5", "--hash", hash, game}, 2, "--from 127.0.0.1:99999: wants"},
      {{"deploy", game, "--to", "127.0.0.1:6010", "--port", port, "--url", "TOV://game"},
       2,
       "--url TOV://game: has no '&' after the game name"},
      {{"deploy", game, "--to", "127.0.0.1:6010", "--port", port, "--tracker", "x"}, 2, "--tracker wants HOST:PORT"},
      {{"tracker", "--port", port, "--home", home, "--lock-ip", "192.0.2.1"}, 2, "not an address of this machine"},
      // A typo is named as such, even where a required option is missing too.
      {{"get", "--trackr", "127.0.0.1:7000"}, 2, "tovrek get: unknown option --trackr; did you mean --tracker?"},
      {{"share", game, "--port", port, "--frobnicate"}, 2, "unknown option --frobnicate (see tovrek share --help)"},
      {{"shar", game}, 2, "unknown command \"shar\""},
      {{"seed", game, "--id", "5", "--block-size", "abc"}, 2, "--block-size"},
  };
  // EXPECT, not ASSERT, is used inside Expect, so every case runs even after one fails.
  for (const Case& c : cases) Expect(c);
}

TEST(CliInput, ATakenPortIsAnErrorNotAMove) {
  TempDir tmp;
  const uint16_t base = NodeBasePort(21);
  const std::string home = (tmp / "home").string();
  {
    // Holds the UDP port the node asks for; the node must report it taken instead of picking
    // another.
    HeldPort udp(SOCK_DGRAM, base);
    ASSERT_TRUE(udp.ok());
    Expect({{"node", "--port", std::to_string(base), "--home", home, "--lock-ip", kIp},
            2,
            "--port " + std::to_string(base) + ": UDP port " + std::to_string(base) + " on " + kIp +
                " is taken by another program"});
  }
  {
    // The UDP hold was released at the end of the block above, so here only the tracker's HTTP
    // port (P + 20) is taken.
    HeldPort http(SOCK_STREAM, static_cast<uint16_t>(base + 20));
    ASSERT_TRUE(http.ok());
    Expect({{"tracker", "--port", std::to_string(base), "--home", home, "--lock-ip", kIp},
            2,
            "HTTP port (P + 20) " + std::to_string(base + 20) + " on " + kIp + " is taken"});
  }
  // Two nodes asking for the same address and port: the second is refused.
  NodeProcess first(kIp, base);
  ASSERT_TRUE(first.ready()) << first.output();
  // The first node got exactly the asked port, which is what makes the refusal below a real
  // conflict.
  EXPECT_EQ(first.ports().udp, base);
  // Same address and port as the running node, so this one must be refused with the same message a
  // foreign program's socket gives.
  Expect({{"node", "--port", std::to_string(base), "--home", home, "--lock-ip", kIp}, 2, "is taken by another program"});
}

}  // namespace
}  // namespace tovrek::test
