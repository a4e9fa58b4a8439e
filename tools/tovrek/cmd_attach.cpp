// `tovrek attach [--home DIR]`: the shell of a running node of this user (`tovrek node`,
// `share`, `get` or `tracker`: every command that runs a node serves it). Connects
// to the node's Unix-domain socket "tovrek-shell.sock" in its program directory (DIR, else
// TOVREK_HOME, else the directory of the tovrek program), sends the lines of standard input
// and prints what the node answers. The commands run inside the node. Ends when the node
// closes the session ("exit yes", or the node stops), or once standard input has ended and
// the node had nothing more to say for a while.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/shell_socket.h"
#include "command.h"

namespace {

struct AttachOptions {
  std::string home;
};

// After the end of standard input: how long the node may stay silent before we leave.
constexpr int kDrainIdleMs = 5000;

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int RunAttach(const AttachOptions& opt) {
  if (!opt.home.empty()) setenv("TOVREK_HOME", opt.home.c_str(), 1);
  const std::string path = tovrek::api::CShellSocketServer::DefaultPath();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
    return 2;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "no node shell at %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  bool inputOpen = true;
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    const int n = poll(fds, 2, inputOpen ? -1 : kDrainIdleMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    if (n == 0) break;  // input ended and the node went quiet
    char buf[4096];
    if (fds[0].revents) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the node closed the session
      if (!WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(got))) break;
    }
    if (inputOpen && fds[1].revents) {
      const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        inputOpen = false;
        shutdown(fd, SHUT_WR);
      } else if (!WriteAll(fd, buf, static_cast<size_t>(got))) {
        break;
      }
    }
  }
  close(fd);
  std::fflush(stdout);
  return status;
}

void SetupAttach(CLI::App& root) {
  auto opt = std::make_shared<AttachOptions>();
  auto* cmd = root.add_subcommand("attach", "Run shell commands in a running node of this user");
  cmd->add_option("--home", opt->home, "The node's program directory (as given to `tovrek node --home`)");
  cmd->callback([opt] { tovrek::cli::ExitStatus() = RunAttach(*opt); });
}

}  // namespace

TOVREK_COMMAND("attach", SetupAttach);
