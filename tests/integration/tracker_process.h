#pragma once
// A `tovrek tracker` process for the tests that point outside clients (a BitTorrent
// client, a browser) at it: started on its own loopback address with its own program
// directory, ready once it printed its announce URL, always stopped with SIGTERM. Also a
// plain HTTP GET from a chosen loopback address, for registering peers by announce.
//
// Header-only: the slow test binary, which does not compile the folder's helpers, uses it
// as well.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tovrek::test {

class TrackerProcess {
 public:
  TrackerProcess() = default;
  ~TrackerProcess() { Stop(); }
  TrackerProcess(const TrackerProcess&) = delete;
  TrackerProcess& operator=(const TrackerProcess&) = delete;

  // Starts the tracker on `ip` with `home` as its program directory; true once it is ready.
  bool Start(const std::string& ip, uint16_t port, const std::string& home, const std::vector<std::string>& extra = {}) {
    ip_ = ip;
    std::vector<std::string> argv = {TOVREK_BIN, "tracker", "--port", std::to_string(port), "--home", home,
                                     "--lock-ip", ip};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child_.Start(argv)) return false;
    started_ = true;
    if (!child_.WaitForOutput("tracker ready", std::chrono::seconds(15))) return false;
    std::smatch m;
    const std::string out = child_.output();
    if (!std::regex_search(out, m, std::regex("http port (\\d+)"))) return false;
    http_ = static_cast<uint16_t>(std::stoi(m[1]));
    return true;
  }
  // SIGTERM; the exit status (0 for a clean stop), -1 when it was not running.
  int Stop() {
    if (!started_) return -1;
    started_ = false;
    return child_.Stop(SIGTERM, std::chrono::seconds(10));
  }

  uint16_t http() const { return http_; }
  std::string BaseUrl() const { return "http://" + ip_ + ":" + std::to_string(http_); }
  std::string AnnounceUrl() const { return BaseUrl() + "/announce"; }
  std::string output() { return child_.output(); }

 private:
  ChildProcess child_;
  bool started_ = false;
  std::string ip_;
  uint16_t http_ = 0;
};

// One GET of `target` from `fromIp` (with `extraHeaders`, each ending in CRLF); the whole
// answer up to the server's close ("" on failure). Bounded by a 5 s deadline.
inline std::string HttpGetFrom(const char* fromIp, const std::string& toIp, uint16_t port, const std::string& target,
                               const std::string& extraHeaders = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, fromIp, &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(port);
  inet_pton(AF_INET, toIp.c_str(), &b.sin_addr);
  std::string out;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      char buf[4096];
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return out;
}

}  // namespace tovrek::test
