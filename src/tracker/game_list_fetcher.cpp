/*
 * Fetches the game list over HTTP and hands it on. Start runs Run on a thread of its own; Run
 * calls FetchBody, writes the body to the list file, parses it, passes the list to the callback
 * and clears m_bBusy. FetchBody shares one deadline across connect, send and receive, and reads
 * exactly Content-Length body bytes after a 200 head.
 */
#include "runtime/tee_thread.h"
#include "tracker/game_list_fetcher.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "runtime/console_sink.h"
#include "runtime/tee_file.h"

namespace {

int LeftMs(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at 0, so a poll after the deadline returns at once instead of getting a negative
  // timeout, which poll treats as waiting forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects with a deadline; the descriptor (non-blocking) or -1.
int ConnectBounded(const std::string& host, uint16_t port, std::chrono::steady_clock::time_point end) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect normally reports EINPROGRESS; the socket turns writable when it
    // settles, and SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS || poll(&p, 1, LeftMs(end)) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

bool CGameListFetcher::FetchBody(const std::string& host, uint16_t port, const std::string& path, int timeoutMs,
                                 std::string* body) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = ConnectBounded(host, port, end);
  if (fd < 0) return false;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: keep-alive\r\nUser-Agent: 595tovrek\r\n\r\n";
  std::string in;
  size_t sent = 0;
  bool ok = true;
  while (ok && sent < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, LeftMs(end)) != 1) ok = false;
    const ssize_t n = ok ? send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL) : -1;
    if (n <= 0) ok = false;
    else sent += static_cast<size_t>(n);
  }
  // Head first (bounded), then exactly Content-Length bytes of body.
  size_t headEnd = std::string::npos;
  uint64_t length = 0;
  bool haveLength = false;
  char buf[16384];
  while (ok) {
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::string head = in.substr(0, headEnd);
        // The status line, up to its first CRLF, must start with "HTTP/" and contain " 200".
        if (head.compare(0, 5, "HTTP/") != 0 || head.substr(0, head.find("\r\n")).find(" 200") == std::string::npos) {
          ok = false;
          break;
        }
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
          if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
            char* stop = nullptr;
            // Offset 17 is the CRLF plus the 15 characters of "Content-Length:"; strtoull skips
            // the blanks after the colon, and a later header of that name overrides an earlier
            // one.
            length = std::strtoull(head.c_str() + at + 17, &stop, 10);
            haveLength = stop != head.c_str() + at + 17;
          }
        }
        if (!haveLength || length > CGameList::kMaxBytes) {
          ok = false;
          break;
        }
      } else if (in.size() > 16384) {
        // No blank line within the first 16384 bytes: the head counts as too long.
        ok = false;
        break;
      }
    }
    // Done once the bytes after the blank line reach Content-Length; any extra bytes are cut off
    // when the body is copied out.
    if (headEnd != std::string::npos && in.size() - headEnd - 4 >= length) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, LeftMs(end)) != 1) {
      ok = false;
      break;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return false;
  *body = in.substr(headEnd + 4, static_cast<size_t>(length));
  return true;
}

bool CGameListFetcher::Start() {
  if (m_strHost.empty()) return false;
  tovrek::MutexLock lock(&m_Mutex);
  if (m_bStopped || m_bBusy.load()) return false;
  // Busy is false, so Run has returned or is about to; the join reaps that thread before the
  // handle is reused, since assigning to a joinable std::thread terminates the program.
  if (m_Thread.joinable()) m_Thread.join();  // the previous fetch has ended (not busy)
  m_bBusy.store(true);
  m_Thread = std::thread([this] { Run(); });
  return true;
}

void CGameListFetcher::Stop() {
  std::thread t;
  {
    tovrek::MutexLock lock(&m_Mutex);
    m_bStopped = true;
    // The thread is joined after the lock is released, so a Start on another thread gets the lock
    // at once, sees m_bStopped and returns false instead of waiting out the fetch.
    t = std::move(m_Thread);
  }
  if (t.joinable()) t.join();
}

void CGameListFetcher::Run() {
  tee_thread_set_name("tracker-list");
  std::string body;
  if (FetchBody(m_strHost, m_nPort, kPath, kTimeoutMs, &body)) {
    const std::string file = m_strDir + "/" + CGameList::kFileName;
    const int rc = tee_file_write_whole(file.c_str(), body.data(), body.size());
    if (rc != 0) {
      TEE_CONSOLE("(%s:%d )Write Seed File :%s return :%d (want:%u)\n", __func__, __LINE__, file.c_str(), rc,
                  static_cast<unsigned>(body.size()));
    } else {
      TEE_CONSOLE("Update gameinfo Len:%d ok\n", static_cast<int>(body.size()));
      auto list = std::make_unique<CGameList>();
      // The callback gets a list only when the file was written and the text parsed.
      if (list->Parse(body) == 0 && m_OnList) m_OnList(std::move(list));
    }
  }
  // Cleared last, after the callback, so a new Start cannot overlap any step of this fetch.
  m_bBusy.store(false);
}
