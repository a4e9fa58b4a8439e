#include "status_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tovrek::cli {
namespace {

// The status of a café of a few thousand machines is a few MiB; more is not a tracker.
constexpr size_t kMaxAnswer = 64u << 20;

// Sizes the buffer as 4 output bytes per started group of 3 input bytes, plus one for the NUL
// EVP_EncodeBlock writes. For example, "ab:c" (4 bytes) needs 2 groups, so 9 bytes. The returned
// length leaves out the NUL.
std::string Base64(const std::string& text) {
  std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  return std::string(reinterpret_cast<char*>(out.data()), n > 0 ? static_cast<size_t>(n) : 0);
}

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so an EINTR retry cannot stretch the overall
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string ParseStatusUrl(const std::string& url, StatusUrl* out) {
  static const std::string kScheme = "http://";
  if (url.rfind("https://", 0) == 0) return "the tracker serves plain HTTP: use http://, not https://";
  // Only the scheme prefix is compared, so a scheme in capitals is refused.
  if (url.rfind(kScheme, 0) != 0) return "a status URL starts with http:// (for example http://10.0.0.1:7020/)";
  std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string authority = rest.substr(0, slash);
  if (authority.find('@') != std::string::npos) {
    return "put no credentials in the URL (they would show in the process list): use --user and the "
           "TOVREK_TRACKER_PASSWORD environment variable";
  }
  // Any path ending in "/status.json" is kept as given. Only the bare "/" is swapped for
  // "/status.json".
  const bool statusPath = path.size() >= 12 && path.compare(path.size() - 12, 12, "/status.json") == 0;
  if (path != "/" && !statusPath) {
    return "the path \"" + path + "\" is not the tracker's status: give the tracker's base URL (ending in /) "
           "or its /status.json";
  }
  if (!statusPath) path = "/status.json";
  uint16_t port = 80;
  // The last ':' splits off the port, so "h:7020" gives port 7020. At most 5 digits are let
  // through before std::stoul, so it cannot overflow.
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) == 0 || std::stoul(digits) > 65535) {
      return "the port \"" + digits + "\" is not a number from 1 to 65535";
    }
    port = static_cast<uint16_t>(std::stoul(digits));
    authority.resize(colon);
  }
  if (authority.empty()) return "the URL names no host";
  // Only letters, digits, '.' and '-' pass, so a bracketed IPv6 literal or '_' is refused before
  // any lookup.
  for (char c : authority) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) {
      return "the host \"" + authority + "\" holds a character a host name cannot hold";
    }
  }
  out->host = authority;
  out->port = port;
  out->path = path;
  return "";
}

int FetchStatus(const StatusUrl& url, const std::string& user, const std::string& password, int timeoutMs,
                std::string* body, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The lookup is for IPv4 only, and only the first address returned is tried.
  if (getaddrinfo(url.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    *error = "the host " + url.host + " did not resolve";
    return -1;
  }
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  addr.sin_port = htons(url.port);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  const std::string where = std::string(ip) + ":" + std::to_string(url.port);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("no socket: ") + std::strerror(errno);
    return -1;
  }
  // Closes the socket on every return below, whether the fetch succeeds or fails.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A non-blocking connect normally fails with EINPROGRESS. Its real outcome is read from SO_ERROR
  // once the socket becomes writable.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    *error = "cannot connect to " + where + ": " + std::strerror(errno);
    return -1;
  }
  if (!WaitFor(fd, POLLOUT, deadline)) {
    *error = "no answer from " + where + " within " + std::to_string(timeoutMs / 1000) + " s";
    return -1;
  }
  int soError = 0;
  socklen_t len = sizeof soError;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError != 0) {
    *error = "cannot connect to " + where + ": " + std::strerror(soError);
    return -1;
  }
  // "Connection: close" lets the end of the answer be told by the server closing the socket,
  // without reading Content-Length.
  std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host + "\r\nConnection: close\r\n";
  if (!user.empty()) request += "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
  request += "\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (!WaitFor(fd, POLLOUT, deadline)) {
      *error = "sending to " + where + " timed out";
      return -1;
    }
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A short send is resumed from
    // `sent`.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *error = "sending to " + where + " failed: " + std::strerror(errno);
      return -1;
    }
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      *error = "the answer from " + where + " did not end within " + std::to_string(timeoutMs / 1000) + " s";
      return -1;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A zero-byte read is the server closing, which ends the answer.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      *error = "reading from " + where + " failed: " + std::strerror(errno);
      return -1;
    }
    answer.append(buf, static_cast<size_t>(n));
    // Checked after each read, so the buffer stops at most one 64 KiB read past kMaxAnswer (64
    // MiB).
    if (answer.size() > kMaxAnswer) {
      *error = "the answer from " + where + " is larger than any tracker status";
      return -1;
    }
  }
  const size_t headEnd = answer.find("\r\n\r\n");
  const std::string statusLine = answer.substr(0, answer.find("\r\n"));
  if (headEnd == std::string::npos || statusLine.rfind("HTTP/1.", 0) != 0) {
    *error = where + " did not answer in HTTP (is it the tracker's HTTP port, P + 20?)";
    return -1;
  }
  // In "HTTP/1.1 200 OK", bytes 9 to 11 are the code, which is why at least 12 bytes are required.
  const std::string code = statusLine.size() >= 12 ? statusLine.substr(9, 3) : "";
  if (code == "401") {
    *error = user.empty() ? "the tracker asks for credentials: give --user and set TOVREK_TRACKER_PASSWORD"
                          : "the tracker refused the user name or password";
    return -1;
  }
  if (code == "404") {
    *error = where + " has no " + url.path + " (a tracker older than this command, or not a tracker)";
    return -1;
  }
  if (code != "200") {
    *error = where + " answered \"" + statusLine + "\"";
    return -1;
  }
  *body = answer.substr(headEnd + 4);
  return 0;
}

}  // namespace tovrek::cli
