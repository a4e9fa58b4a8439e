// "/update_game_info": the game list fetched from a content-management host on loopback,
// stored as GameInfo.xml and shown by the check page; answers the fetcher must refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "tracker/game_list_fetcher.h"
#include "tracker/http_tracker.h"
#include "tracker/peer_manager.h"

namespace {

using namespace std::chrono_literals;
using tovrek::test::TempDir;

// Answers one connection on 127.0.0.1 with `answer`, then closes. Bounded waits.
class OneShotHost {
 public:
  // The zeroed address leaves sin_port at 0, so the kernel picks a free loopback port and
  // getsockname reads it back; parallel tests never fight over a fixed port.
  explicit OneShotHost(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // On any socket failure port_ stays 0 and no thread starts, which the tests catch by
      // asserting a non-zero port.
      return;
    }
    port_ = ntohs(a.sin_port);
    // The thread captures this, so the destructor must join it before the object's fields go away.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 5 s for a connection, so a fetcher that never comes cannot hang the run.
      if (poll(&p, 1, 5000) != 1) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      std::string req;
      // Reads until the blank line that ends the request headers, over up to 50 polls of 100 ms
      // each (about 5 s); a quiet poll only uses up a try, while a closed or failed read ends the
      // loop.
      for (int i = 0; i < 50 && req.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) != 1) continue;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      // MSG_NOSIGNAL makes a send to a client that already hung up return an error instead of
      // raising SIGPIPE, which would end the test process.
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~OneShotHost() {
    // Joining before closing keeps the listening descriptor open for as long as the thread may
    // poll or accept on it.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// The declared length is given apart from the body so a test can lie about it: Answer("200 OK",
// "<ListRoot/>", 100) promises 100 bytes and sends 11.
std::string Answer(const std::string& status, const std::string& body, size_t declared) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + body;
}

TEST(GameListFetch, UpdateStoresTheListAndTheCheckPageShowsIt) {
  TempDir dir;
  const std::string xml = "<ListRoot><G GameName=\"Fetched Game\" IndexHash=\"" + std::string(40, 'A') + "\"/></ListRoot>";
  OneShotHost host(Answer("200 OK", xml, xml.size()));
  ASSERT_NE(host.port(), 0);
  CPeerManager table;
  CHttpTracker http(table, 0);
  http.SetContentHost("127.0.0.1", host.port(), dir.str());
  const std::string line = "GET /update_game_info HTTP/1.1";
  HttpTrackerRequest r;
  r.firstLine = line;
  // The handler only starts the fetch and answers at once, so the list appears later.
  EXPECT_NE(http.Handle(r).find("Game list update started"), std::string::npos);
  const std::string check = "GET /check_tovrek_game HTTP/1.1";
  r.firstLine = check;
  std::string page;
  // Polls the check page up to 500 times, 10 ms apart (about 5 s), until the fetched name shows.
  for (int i = 0; i < 500 && page.find("Fetched Game") == std::string::npos; ++i) {
    page = http.Handle(r);
    if (page.find("Fetched Game") == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(page.find("Fetched Game"), std::string::npos);
  EXPECT_EQ(tovrek::test::ReadFile(dir / "GameInfo.xml"), xml);
  // rfind at position 0 matches only at the very start, so this checks the request line the
  // fetcher sent.
  EXPECT_EQ(host.request().rfind("GET /private/soft/GetResourceList.ashx HTTP/1.1\r\n", 0), 0u) << host.request();
}

TEST(GameListFetch, RefusesWhatIsNoWholeListAnswer) {
  const struct {
    const char* what;
    std::string answer;
  } kCases[] = {
      {"not 200", Answer("404 Not Found", "", 0)},
      {"longer than any list", Answer("200 OK", "x", CGameList::kMaxBytes + 1)},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n<ListRoot/>"},
      {"body cut short", Answer("200 OK", "<ListRoot/>", 100)},
  };
  // Each case gets its own host, whose destructor joins its thread at the end of the iteration.
  for (const auto& c : kCases) {
    OneShotHost host(c.answer);
    std::string body;
    EXPECT_FALSE(CGameListFetcher::FetchBody("127.0.0.1", host.port(), "/x", 2000, &body)) << c.what;
  }
}

TEST(GameListFetch, NoHostConfiguredSaysSo) {
  CPeerManager table;
  CHttpTracker http(table, 0);
  const std::string line = "GET /update_game_info HTTP/1.1";
  HttpTrackerRequest r;
  r.firstLine = line;
  EXPECT_NE(http.Handle(r).find("No content-management host is configured"), std::string::npos);
}

}  // namespace
