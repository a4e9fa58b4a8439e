// `tovrek get` as a real process on 127.0.0.3 against a name server on 127.0.0.2: the seed
// it is sent decides what lands in the game folder. The name server is a small HTTP
// responder in this test, so the getter's side is tested on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <regex>
#include <thread>

#include "node_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tovrek::test {
namespace {

// Answers every GET on 127.0.0.2 with one body, sent in three writes, then closes.
class SeedServer {
 public:
  explicit SeedServer(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // The serving thread starts only after body_, fd_ and port_ are set, so it never sees them
    // half made.
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ before the join lets Serve leave its loop within one 100 ms poll. The listening
  // socket is closed only after the thread has stopped using it.
  ~SeedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  // Takes the mutex because Serve writes first_ from its own thread; requests_ is atomic for the
  // same reason.
  std::string firstRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  // Handles one connection at a time: it accepts, reads until the blank line that ends the HTTP
  // headers, records the request line, answers with the fixed body and closes. Any request body is
  // ignored.
  void Serve() {
    // Bounded by the stop flag, checked every 100 ms.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[1024];
      // Gives the headers up to 50 polls of 100 ms, about 5 s, to arrive. A poll that times out
      // still uses up a try, and a read of 0 or an error ends the wait with whatever has arrived.
      for (int i = 0; i < 50 && request.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps only the first connection's request line, cut at its first CRLF, for example "GET
        // /seed/42-... HTTP/1.1"; later requests leave it as it is.
        if (first_.empty()) first_ = request.substr(0, request.find("\r\n"));
      }
      ++requests_;
      const int one = 1;
      // TCP_NODELAY makes each small write leave at once instead of being held back by Nagle's
      // algorithm and joined with the next.
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      Send(c, head);
      // Integer division gives the first two parts, and the last part takes the remainder. A
      // 10-byte body goes as 3, 3 and 4 bytes; a body of under 3 bytes sends two empty parts, then
      // all of it.
      const size_t third = body_.size() / 3;
      Send(c, body_.substr(0, third));
      // The 20 ms pauses between parts make the getter receive one response across several reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Send(c, body_.substr(third, third));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Send(c, body_.substr(2 * third));
      close(c);
    }
  }
  // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and an error or a zero-byte write drops the rest without a
  // report.
  static void Send(int c, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::string body_;
  // Stays -1 if socket fails; the destructor closes it only when it is 0 or more.
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  // Holds the first request line; written under mutex_ by the serving thread.
  std::string first_;
};

// Seeds `game` with the given id; returns its task URL.
std::string SeedGame(const fs::path& game, uint32_t id) {
  std::string out;
  EXPECT_EQ(RunCommand({TOVREK_BIN, "seed", game.string(), "--id", std::to_string(id)}, &out), 0) << out;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("TOV://[^\n]+")));
  return m.str();
}

TEST(GetCli, SeedFromTheNameServerLaysOutTheGameAndOnlyThatGamesSeedCounts) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "bin/game.bin", std::string(200 * 1024, 'g'));
  WriteFile(game / "data/empty.txt", "");
  const std::string url = SeedGame(game, 42);
  const std::string seed = ReadFile(game / ".tovrek_seed_info");
  const fs::path other = dir / "Other";
  WriteFile(other / "x.bin", "other game");
  // A second game under id 43 gives a real seed that does not belong to the id 42 task the getter
  // asks for.
  SeedGame(other, 43);
  const std::string otherSeed = ReadFile(other / ".tovrek_seed_info");
  ASSERT_FALSE(seed.empty());

  struct Case {
    const char* what;
    // A reference to the local seed strings, which outlive the cases array and the loop.
    const std::string& served;
    bool laidOut;
    const char* reason;
  } cases[] = {
      {"the game's own seed", seed, true, "no peer delivered data"},
      {"another game's seed", otherSeed, false, "no name server sent the seed"},
  };
  // Each case gets its own node port and target folder, so the two runs cannot share state.
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, destroyed at the end of the iteration, so requests() and
    // firstRequest() count only that case's getter.
    SeedServer server(c.served);
    ASSERT_NE(server.port(), 0);
    const fs::path into = dir / ("into" + std::to_string(slot));
    TempDir home;
    std::string out;
    const int rc = RunCommand({TOVREK_BIN, "get", url, into.string(), "--port", std::to_string(NodeBasePort(slot++)),
                               "--home", home.str(), "--lock-ip", "127.0.0.3", "--name-server",
                               "127.0.0.2:" + std::to_string(server.port()), "--timeout", "3"},
                              &out, std::chrono::seconds(60));
    // Both cases end with exit 3, since no tracker or peer is given and nothing downloads. The
    // printed reason is what tells the two cases apart.
    EXPECT_EQ(rc, 3) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_NE(out.find("state DOWNLOAD_ING"), std::string::npos) << out;
    EXPECT_GE(server.requests(), 1);
    EXPECT_NE(server.firstRequest().find("GET /seed/42-"), std::string::npos) << server.firstRequest();
    // Only the game's own seed leads to the folder being laid out with its seed file, bin folder
    // and empty file. Another game's seed leaves none of them.
    EXPECT_EQ(fs::exists(into / ".tovrek_seed_info"), c.laidOut);
    EXPECT_EQ(fs::is_directory(into / "bin"), c.laidOut);
    EXPECT_EQ(fs::exists(into / "data/empty.txt"), c.laidOut);
    if (c.laidOut) {
      EXPECT_EQ(ReadFile(into / ".tovrek_seed_info"), seed) << "the seed is stored as received";
      EXPECT_TRUE(fs::exists(into / ".tovrek_bitmap_info"));
      // 204800 is 200 * 1024, the bytes of bin/game.bin; the empty file adds none.
      EXPECT_NE(out.find("(0 of 204800 bytes)"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace tovrek::test

namespace tovrek::test {
namespace {

// A real sharer: `tovrek share` on 127.0.0.2 is the getter's name server.
TEST(GetCli, GetterOnOneAddressFetchesTheSeedFromASharerOnAnother) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "bin/game.bin", std::string(100 * 1024, 's'));
  WriteFile(game / "empty.txt", "");
  const std::string url = SeedGame(game, 51);
  TempDir shareHome;
  ChildProcess sharer;
  ASSERT_TRUE(sharer.Start({TOVREK_BIN, "share", game.string(), "--port", std::to_string(NodeBasePort(2)), "--home",
                            shareHome.str(), "--lock-ip", "127.0.0.2"}));
  ASSERT_TRUE(sharer.WaitForOutput("share ready", std::chrono::seconds(15))) << sharer.output();
  std::smatch m;
  const std::string shareOut = sharer.output();
  // The sharer prints the HTTP port it serves seeds on, and the getter is pointed at it as its
  // name server.
  ASSERT_TRUE(std::regex_search(shareOut, m, std::regex("http port (\\d+)"))) << shareOut;

  const fs::path into = dir / "into";
  TempDir home;
  std::string out;
  const int rc = RunCommand({TOVREK_BIN, "get", url, into.string(), "--port", std::to_string(NodeBasePort(3)),
                             "--home", home.str(), "--lock-ip", "127.0.0.3", "--name-server",
                             "127.0.0.2:" + m[1].str(), "--timeout", "3"},
                            &out, std::chrono::seconds(60));
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("no peer delivered data"), std::string::npos) << out;
  // The getter keeps the sharer's seed byte for byte.
  EXPECT_EQ(ReadFile(into / ".tovrek_seed_info"), ReadFile(game / ".tovrek_seed_info"));
  EXPECT_TRUE(fs::exists(into / ".tovrek_bitmap_info"));
  EXPECT_TRUE(fs::is_directory(into / "bin"));
  EXPECT_TRUE(fs::exists(into / "empty.txt"));
  // SIGTERM is expected to end the sharer with exit 0.
  EXPECT_EQ(sharer.Stop(SIGTERM, std::chrono::seconds(10)), 0) << sharer.output();
}

}  // namespace
}  // namespace tovrek::test

namespace tovrek::test {
namespace {

// A folder that already holds the whole game: restored, found complete, exit 0; with
// --keep-sharing the game is then shared until a signal.
TEST(GetCli, CompleteFolderEndsAtOnceAndCanStaySharing) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "bin/game.bin", std::string(70 * 1024, 'c'));
  const std::string url = SeedGame(game, 61);
  TempDir home;
  const std::vector<std::string> common = {"--home", home.str(), "--lock-ip", "127.0.0.3", "--name-server",
                                           "127.0.0.2:1", "--timeout", "20", "--check", "full"};

  // Points get at the seeded game folder itself, which already holds its seed and every byte;
  // --check full checks all of it before the run reports the game complete.
  std::vector<std::string> argv = {TOVREK_BIN, "get", url, game.string(), "--port", std::to_string(NodeBasePort(4))};
  argv.insert(argv.end(), common.begin(), common.end());
  std::string out;
  EXPECT_EQ(RunCommand(argv, &out, std::chrono::seconds(60)), 0) << out;
  EXPECT_NE(out.find("state DOWNLOAD_ED"), std::string::npos) << out;
  // 71680 is 70 * 1024.
  EXPECT_NE(out.find("complete: 70.0 KiB (71680 bytes)"), std::string::npos) << out;

  // The same arguments plus --keep-sharing keep the getter running after it finds the folder
  // complete, so it runs as a child process and is stopped with SIGTERM.
  argv.push_back("--keep-sharing");
  ChildProcess getter;
  ASSERT_TRUE(getter.Start(argv));
  ASSERT_TRUE(getter.WaitForOutput("SIGINT or SIGTERM stops", std::chrono::seconds(20))) << getter.output();
  EXPECT_EQ(getter.Stop(SIGTERM, std::chrono::seconds(10)), 0) << getter.output();
}

}  // namespace
}  // namespace tovrek::test

namespace tovrek::test {
namespace {

// Takes connections on 127.0.0.2 and never answers: a name server gone quiet.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Accepts each connection and keeps it open without reading or writing, so every request waits
    // unanswered. held_ is written only by this thread.
    thread_ = std::thread([this] {
      while (!stop_) {  // bounded by the stop flag, checked every 100 ms
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Held connections are closed only after the join, when the thread can no longer add to held_.
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // Connections taken so far (read after the getter ended).
  size_t connections() const { return held_.size(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
};

// A name server that takes the seed request and never answers is not waited on for ever:
// the request times out (6 s for a server-class node) and is asked again on a new
// connection.
TEST(GetCli, SilentNameServerIsAskedAgainOnAFreshConnection) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "a.bin", std::string(10 * 1024, 'a'));
  const std::string url = SeedGame(game, 81);
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  TempDir home;
  std::string out;
  // With the 15 s task timeout and the 6 s request timeout named above, the getter has time to
  // open a second connection, which the connections check needs.
  const int rc = RunCommand({TOVREK_BIN, "get", url, (dir / "into").string(), "--port", std::to_string(NodeBasePort(8)),
                             "--home", home.str(), "--lock-ip", "127.0.0.3", "--client-type", "5", "--name-server",
                             "127.0.0.2:" + std::to_string(silent.port()), "--timeout", "15"},
                            &out, std::chrono::seconds(60));
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("no name server sent the seed"), std::string::npos) << out;
  EXPECT_GE(silent.connections(), 2u) << "the unanswered request was never timed out";
}

// A link where a game file belongs is left alone; the download does not retry writing
// through it for ever but stops and names the file.
TEST(GetCli, LinkWhereAGameFileBelongsStopsTheTaskNamingTheFile) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteFile(game / "bin/a.bin", std::string(128 * 1024, 'a'));
  WriteFile(game / "data/b.bin", std::string(128 * 1024, 'b'));
  const std::string url = SeedGame(game, 82);
  const fs::path into = dir / "into";
  // A file outside the target folder, with a link to it placed where data/b.bin belongs; the
  // checks after the run need the file unchanged and the link still there.
  WriteFile(dir / "victim.txt", "not a game file");
  fs::create_directories(into / "data");
  fs::create_symlink(dir / "victim.txt", into / "data/b.bin");

  TempDir trackerHome, shareHome, home;
  ChildProcess tracker, sharer;
  // The tracker is on .20 and the sharer on .21 announces to it. The getter on .22 finds the
  // sharer through the tracker and gets the seed from the sharer's HTTP port.
  const uint16_t trackerPort = NodeBasePort(9);
  ASSERT_TRUE(tracker.Start({TOVREK_BIN, "tracker", "--port", std::to_string(trackerPort), "--home", trackerHome.str(),
                             "--lock-ip", "127.0.0.20"}));
  ASSERT_TRUE(sharer.Start({TOVREK_BIN, "share", game.string(), "--port", std::to_string(NodeBasePort(10)), "--home",
                            shareHome.str(), "--lock-ip", "127.0.0.21", "--tracker",
                            "127.0.0.20:" + std::to_string(trackerPort), "--client-type", "4"}));
  ASSERT_TRUE(sharer.WaitForOutput("share ready", std::chrono::seconds(15))) << sharer.output();
  std::smatch m;
  const std::string shareOut = sharer.output();
  ASSERT_TRUE(std::regex_search(shareOut, m, std::regex("http port (\\d+)"))) << shareOut;
  std::string out;
  // Timing the run shows the task stops well before its 60 s timeout: the check below requires
  // under 45 s.
  const auto start = std::chrono::steady_clock::now();
  const int rc = RunCommand({TOVREK_BIN, "get", url, into.string(), "--port", std::to_string(NodeBasePort(11)),
                             "--home", home.str(), "--lock-ip", "127.0.0.22", "--tracker",
                             "127.0.0.20:" + std::to_string(trackerPort), "--name-server", "127.0.0.21:" + m[1].str(),
                             "--client-type", "4", "--timeout", "60"},
                            &out, std::chrono::seconds(90));
  // Exit 1 with the file named, unlike the exit 3 seen when no peer delivers data.
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("cannot be written"), std::string::npos) << out;
  EXPECT_NE(out.find("b.bin"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45)) << out;
  EXPECT_EQ(ReadFile(dir / "victim.txt"), "not a game file");
  EXPECT_TRUE(fs::is_symlink(into / "data/b.bin"));
  // The sharer is stopped before the tracker it announces to, and each must exit with 0.
  EXPECT_EQ(sharer.Stop(SIGTERM, std::chrono::seconds(10)), 0) << sharer.output();
  EXPECT_EQ(tracker.Stop(SIGTERM, std::chrono::seconds(10)), 0) << tracker.output();
}

}  // namespace
}  // namespace tovrek::test
