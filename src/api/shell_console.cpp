#include "runtime/tee_thread.h"
#include "api/shell_console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "api/shell_interpreter.h"
#include "runtime/no_destructor.h"

namespace tovrek::api {

namespace {

// Splits what was read into lines and runs the complete ones; an overlong line is cut at
// the session's limit and its rest up to the line end dropped. false once the session
// asked to exit.
bool Feed(CShellSession& session, std::string& pending, bool& skipping, const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (!skipping) session.Execute(pending);
      pending.clear();
      skipping = false;
      if (session.ExitRequested()) return false;
      session.Prompt();
      continue;
    }
    if (skipping) continue;
    if (pending.size() >= CShellSession::kMaxLine) {
      session.Execute(pending);
      pending.clear();
      skipping = true;
      if (session.ExitRequested()) return false;
      continue;
    }
    pending.push_back(c);
  }
  return true;
}

}  // namespace

CShellConsole& CShellConsole::Instance() {
  static NoDestructor<CShellConsole> console;
  return *console;
}

bool CShellConsole::Start(int fd) {
  tovrek::MutexLock lock(&m_Mutex);
  if (m_Thread.joinable()) return true;
  if (!isatty(fd)) return false;
  if (pipe2(m_WakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const int wakeFd = m_WakePipe[0];
  m_Thread = std::thread([this, fd, wakeFd] { ReaderThread(fd, wakeFd); });
  return true;
}

bool CShellConsole::Stop() {
  tovrek::MutexLock lock(&m_Mutex);
  if (!m_Thread.joinable()) return false;
  const char wake = 1;
  (void)!write(m_WakePipe[1], &wake, 1);
  if (m_Thread.get_id() == std::this_thread::get_id()) {
    // A command of the console closes it: the reader ends after this command. Its wake
    // pipe stays open for it (two descriptors, once).
    m_Thread.detach();
    m_WakePipe[0] = m_WakePipe[1] = -1;
    return true;
  }
  // A reader in the middle of a command finishes it first; commands are short except the
  // ones that end the process.
  m_Thread.join();
  close(m_WakePipe[0]);
  close(m_WakePipe[1]);
  m_WakePipe[0] = m_WakePipe[1] = -1;
  return true;
}

bool CShellConsole::Running() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Thread.joinable();
}

void CShellConsole::ReaderThread(int fd, int wakeFd) {
  tee_thread_set_name("console");
  CShellSession session;
  std::string pending;
  bool skipping = false;
  session.Prompt();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;  // Stop
    if (!fds[0].revents) continue;
    char buf[256];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;  // the terminal went away: the reader ends, as a failed read does
    if (!Feed(session, pending, skipping, buf, static_cast<size_t>(got))) return;
  }
}

int CShellConsole::RunLoop(int fd) {
  CShellSession session;
  std::string pending;
  bool skipping = false;
  session.Prompt();
  for (;;) {
    char buf[256];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!Feed(session, pending, skipping, buf, static_cast<size_t>(got))) return 0;
  }
  // A last line without its line end still counts.
  if (!pending.empty() && !skipping) session.Execute(pending);
  return 0;
}

}  // namespace tovrek::api
