/*
 * Helpers shared by the commands that host a node. They parse HOST:PORT texts, test-bind the
 * node's UDP port P and its TCP ports P + 10 and P + 20 before the engine starts, and pass
 * settings to the engine only through environment variables. OpenDescriptors takes a snapshot
 * before the node starts; FindBoundPorts, given that snapshot afterwards, inspects only the
 * sockets opened since and reads the ports the node really bound.
 */
#include "node_host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "api/shell_socket.h"

namespace tovrek::cli {

bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
  // The last colon splits, so only the text after it is the port; a leading colon (":80", empty
  // host) is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  const unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // `*end` refuses trailing text such as "80x"; "host:" parses nothing, gives 0 and is refused
  // too.
  if (*end || p == 0 || p > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(p);
  return true;
}

bool ParseNodeTarget(const std::string& text, const char* option, std::string* ip, uint16_t* port) {
  in_addr a{};
  if (!SplitHostPort(text, ip, port)) {
    std::fprintf(stderr, "%s %s: wants IP:PORT (the node's TCP port, P + 10) with a port of 1-65535\n", option,
                 text.c_str());
    return false;
  }
  // Host and port are already written by SplitHostPort even when this check fails.
  if (inet_pton(AF_INET, ip->c_str(), &a) != 1) {
    std::fprintf(stderr, "%s %s: \"%s\" is not an IPv4 address\n", option, text.c_str(), ip->c_str());
    return false;
  }
  return true;
}

bool ParseServers(const std::vector<std::string>& texts, const char* option, std::vector<ServerAddr>* out) {
  for (const std::string& text : texts) {
    ServerAddr s;
    if (!SplitHostPort(text, &s.host, &s.port)) {
      std::fprintf(stderr, "%s wants HOST:PORT with a port of 1-65535, got \"%s\"\n", option, text.c_str());
      return false;
    }
    out->push_back(s);
  }
  return true;
}

namespace {

// Binds a socket of `type` on ip:port the way the engine's listeners do; 0, or errno.
int TryBind(int type, const std::string& ip, uint16_t port) {
  // The test socket is closed at once, so success only means the port was free at that moment.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int one = 1;
  // As the engine's listeners: a port in TIME_WAIT is free, one that listens is not.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!ip.empty()) inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

constexpr uint16_t kTcpOffset = 10;
constexpr uint16_t kHttpOffset = 20;

}  // namespace

bool CheckLockIp(const std::string& lockIp) {
  if (lockIp.empty()) return true;
  in_addr a{};
  if (inet_pton(AF_INET, lockIp.c_str(), &a) != 1) {
    std::fprintf(stderr, "--lock-ip %s: not an IPv4 address (like 192.168.1.20)\n", lockIp.c_str());
    return false;
  }
  // Port 0 lets the kernel pick any port, so only the address is tested; EADDRNOTAVAIL means it is
  // not local, and any other error is let through.
  if (TryBind(SOCK_DGRAM, lockIp, 0) == EADDRNOTAVAIL) {
    std::fprintf(stderr, "--lock-ip %s: not an address of this machine (see `ip -4 addr`)\n", lockIp.c_str());
    return false;
  }
  return true;
}

std::string NodePortProblem(const std::string& lockIp, uint16_t port) {
  // The limit is 65515, so P + 20 still fits in 16 bits.
  if (port == 0 || port > 0xFFFF - kHttpOffset) {
    return "wants 1-" + std::to_string(0xFFFF - kHttpOffset) + " (the node also uses P + 10 and P + 20)";
  }
  const struct {
    int type;
    uint16_t port;
    const char* what;
  } wanted[] = {{SOCK_DGRAM, port, "UDP port"},
                {SOCK_STREAM, static_cast<uint16_t>(port + kTcpOffset), "TCP port (P + 10)"},
                {SOCK_STREAM, static_cast<uint16_t>(port + kHttpOffset), "HTTP port (P + 20)"}};
  const std::string where = lockIp.empty() ? "every address" : lockIp;
  // The ports are tried in this order, and only the first one that fails is reported.
  for (const auto& w : wanted) {
    const int err = TryBind(w.type, lockIp, w.port);
    if (err == 0) continue;
    return std::string(w.what) + " " + std::to_string(w.port) + " on " + where +
           (err == EADDRINUSE ? " is taken by another program" : std::string(" cannot be bound: ") + std::strerror(err));
  }
  return "";
}

bool CheckNodePorts(const std::string& lockIp, uint16_t port, const char* option) {
  const std::string problem = NodePortProblem(lockIp, port);
  if (problem.empty()) return true;
  std::fprintf(stderr, "%s %u: %s (choose another %s)\n", option, port, problem.c_str(), option);
  return false;
}

uint16_t PickFreeNodePort(const std::string& lockIp, uint16_t first) {
  // Bounded: a few hundred tries across the range, each a handful of binds.
  for (uint32_t i = 0; i < 400; ++i) {
    // For `first` in 20000-49999 the first try is `first` itself, and later tries step by 37
    // modulo 30000. Since 37 and 30000 share no factor, the 400 tries are distinct, and P + 20
    // never passes 50019.
    const uint16_t p = static_cast<uint16_t>(20000 + (first - 20000 + i * 37) % 30000);
    if (TryBind(SOCK_DGRAM, lockIp, p) == 0 && TryBind(SOCK_STREAM, lockIp, p + kTcpOffset) == 0 &&
        TryBind(SOCK_STREAM, lockIp, p + kHttpOffset) == 0) {
      return p;
    }
  }
  return 0;
}

bool ApplyNodeEnvironment(const std::string& home, const std::string& lockIp) {
  if (!CheckLockIp(lockIp)) return false;
  if (!home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    // is_directory also catches a plain file of that name, for which the message names the file in
    // the way.
    if (ec || !std::filesystem::is_directory(home, ec)) {
      std::fprintf(stderr, "--home %s: not a folder we can use (%s)\n", home.c_str(),
                   ec ? ec.message().c_str() : "a file of that name is in the way");
      return false;
    }
    // Overwrites a value already in the environment.
    setenv("TOVREK_HOME", home.c_str(), 1);
  }
  if (!lockIp.empty()) setenv("TOVREK_LOCK_IP", lockIp.c_str(), 1);
  return true;
}

void ServeShellSocket(tovrek::api::CShellSocketServer* server) {
  std::string error;
  // A failure is only printed; the caller goes on without a shell socket.
  if (server->Start(tovrek::api::CShellSocketServer::DefaultPath(), &error) != 0) {
    std::fprintf(stderr, "no shell socket: %s\n", error.c_str());
  }
}

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask covers only the calling thread; threads created after this call inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and ".." (strtol consumes nothing) and the descriptor of the directory stream
    // itself, which closedir closes just below.
    if (*end || end == e->d_name || fd == dirfd(dir)) continue;
    fds.insert(static_cast<int>(fd));
  }
  closedir(dir);
  return fds;
}

BoundPorts FindBoundPorts(const std::set<int>& before) {
  BoundPorts ports;
  std::vector<uint16_t> listening;
  for (int fd : OpenDescriptors()) {
    // Sockets open before the snapshot belong to the command, not the node, so they are skipped.
    if (before.count(fd)) continue;
    int type = 0, accepting = 0, domain = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) continue;
    len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) continue;
    sockaddr_in addr{};
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    const uint16_t port = ntohs(addr.sin_port);
    // If several UDP sockets are bound, the last one read wins; an unbound one (port 0) is
    // ignored.
    if (type == SOCK_DGRAM && port) ports.udp = port;
    len = sizeof accepting;
    // Only listening TCP sockets count; connected ones are skipped.
    if (type == SOCK_STREAM && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting) {
      listening.push_back(port);
    }
  }
  // Sorting makes the lower port TCP and the higher HTTP, which holds while the node uses P + 10
  // and P + 20.
  std::sort(listening.begin(), listening.end());
  if (listening.size() > 0) ports.tcp = listening[0];
  if (listening.size() > 1) ports.http = listening[1];
  return ports;
}

void AddNodeHostOptions(CLI::App* cmd, std::string* home, std::string* lockIp, bool* trace) {
  cmd->add_option("--home", *home, "Program directory for settings, logs and seeds (sets TOVREK_HOME)");
  cmd->add_option("--lock-ip", *lockIp, "Bind every listener on this IPv4 address (sets TOVREK_LOCK_IP)");
  cmd->add_flag("--trace", *trace, "Show the engine's trace lines (opens its debug console)");
}

void AddSyncAccessOptions(CLI::App* cmd, SyncAccess* access) {
  cmd->add_option("--trust", access->trust, "Accept sync-to and deploy orders from this IPv4 address (repeatable)");
  cmd->add_option("--sync-root", access->roots, "A sync-to order may write below this folder (repeatable)");
}

bool ApplySyncAccess(const SyncAccess& access) {
  std::string trust, roots;
  for (const std::string& ip : access.trust) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
      std::fprintf(stderr, "--trust %s: not an IPv4 address\n", ip.c_str());
      return false;
    }
    trust += ip + "\n";
  }
  for (const std::string& dir : access.roots) {
    std::error_code ec;
    // A newline inside a folder name would split the entry in two, so it is refused.
    if (dir.find('\n') != std::string::npos || !std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "--sync-root %s: not an existing folder\n", dir.c_str());
      return false;
    }
    // Made absolute so that a relative root keeps its meaning whatever the engine's working folder
    // is.
    roots += std::filesystem::absolute(dir, ec).string() + "\n";
  }
  // Both are set even when empty, replacing any value already in the environment.
  setenv("TOVREK_SYNC_TRUST", trust.c_str(), 1);
  setenv("TOVREK_SYNC_ROOT", roots.c_str(), 1);
  return true;
}

}  // namespace tovrek::cli
