#include "runtime/tee_thread.h"
#include "api/shell_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/shell_interpreter.h"
#include "runtime/tee_path.h"

namespace tovrek::api {

namespace {

constexpr int kSendTimeoutMs = 2000;

// The socket file exit() removes; set while a server listens.
struct ExitCleanup {
  std::mutex mutex;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
ExitCleanup& Cleanup() {
  static ExitCleanup* c = new ExitCleanup;  // used from atexit: never destroyed
  return *c;
}

// Removes path only while it still is the socket (device, inode) we made.
void UnlinkIfOurs(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
}

void UnlinkAtExit() {
  ExitCleanup& c = Cleanup();
  std::lock_guard<std::mutex> lock(c.mutex);
  UnlinkIfOurs(c.path, c.dev, c.ino);
  c.path.clear();
}

// Sends everything or gives up on a client that stopped reading (bounded by the send
// timeout), so a stuck client cannot hold the shell's commands forever.
class SocketOutput : public IShellOutput {
 public:
  explicit SocketOutput(int fd) : m_Fd(fd) {}
  void Write(ConsoleStream, std::string_view text) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    while (!m_bBroken && !text.empty()) {
      const ssize_t n = send(m_Fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_bBroken = true;
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex m_Mutex;
  const int m_Fd;
  bool m_bBroken = false;
};

}  // namespace

std::string CShellSocketServer::DefaultPath() { return tee_program_path(kSocketName); }

int CShellSocketServer::Start(const std::string& path, std::string* error) {
  if (m_Listen >= 0) return 0;
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + path;
    return -1;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      *error = path + " exists and is not our socket; left alone";
      return -1;
    }
    // A socket nobody answers on is left over from a run that did not end cleanly.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      *error = "another process serves a shell at " + path;
      return -1;
    }
    unlink(path.c_str());
  }
  m_Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_Listen < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind creates the file with the umask's mode; narrowing the umask for the call makes it
  // 0600 from the start, with no moment at which others could connect. bind never follows
  // a link: a name planted between the check above and here makes it fail.
  const mode_t old = umask(0177);
  const int bound = bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0 || listen(m_Listen, 4) != 0 || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    close(m_Listen);
    m_Listen = -1;
    return -1;
  }
  if (pipe2(m_Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(m_Listen);
    m_Listen = -1;
    unlink(path.c_str());
    return -1;
  }
  m_Path = path;
  m_Dev = st.st_dev;
  m_Ino = st.st_ino;
  {
    ExitCleanup& c = Cleanup();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.path = path;
    c.dev = m_Dev;
    c.ino = m_Ino;
    static const bool registered = (std::atexit(&UnlinkAtExit), true);
    (void)registered;
  }
  m_Thread = std::thread([this] { Serve(); });
  return 0;
}

void CShellSocketServer::Stop() {
  if (m_Listen < 0) return;
  const char wake = 1;
  (void)!write(m_Wake[1], &wake, 1);
  if (m_Thread.joinable()) m_Thread.join();
  close(m_Listen);
  close(m_Wake[0]);
  close(m_Wake[1]);
  m_Listen = -1;
  m_Wake[0] = m_Wake[1] = -1;
  ExitCleanup& c = Cleanup();
  std::lock_guard<std::mutex> lock(c.mutex);
  UnlinkIfOurs(m_Path, m_Dev, m_Ino);
  c.path.clear();
}

void CShellSocketServer::Serve() {
  tee_thread_set_name("shell");
  for (;;) {
    pollfd fds[2] = {{m_Listen, POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    const int fd = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid()) {
      ServeClient(fd);
    }
    close(fd);
  }
}

void CShellSocketServer::ServeClient(int fd) {
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SocketOutput out(fd);
  CShellSession session(&out);
  std::string pending;
  session.Prompt();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    char buf[512];
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!pending.empty()) session.Execute(pending);
      return;
    }
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      session.Execute(std::string_view(pending).substr(start, nl - start));
      if (session.ExitRequested()) return;
      session.Prompt();
    }
    pending.erase(0, start);
    if (pending.size() > kMaxPending) return;
  }
}

}  // namespace tovrek::api
