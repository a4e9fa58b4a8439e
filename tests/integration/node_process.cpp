/*
 * Starts and stops a `tovrek node` child for tests and reads back the ports it printed. It also
 * offers two probes used around such a node: waiting for the next ping or pong, and reading
 * resident memory from /proc.
 */
#include "node_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace tovrek::test {

using namespace std::chrono_literals;

// Each test process gets a block of 100 ports chosen by its pid, and each slot 30 ports inside
// that block. For example, pid 1234 and slot 4 give 21000 + 34*100 + 120 = 24520, and the largest
// pid term, 399, keeps slot 29 at 61770.
uint16_t NodeBasePort(int slot) { return static_cast<uint16_t>(21000 + (getpid() % 400) * 100 + slot * 30); }

NodeProcess::NodeProcess(const std::string& ip, uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {TOVREK_BIN, "node", "--port", std::to_string(port), "--home", home_.str(),
                                   "--lock-ip", ip, "--trace"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  started_ = child_.Start(argv);
  // If the start fails or no ready line appears within 15 s, every port stays 0, so ready() is
  // false.
  if (!started_ || !child_.WaitForOutput("node ready", 15s)) return;
  const std::string out = child_.output();
  std::smatch m;
  auto read = [&](const char* pattern, uint16_t* port) {
    if (std::regex_search(out, m, std::regex(pattern))) *port = static_cast<uint16_t>(std::stoi(m[1]));
  };
  read("udp port (\\d+)", &ports_.udp);
  read("tcp port (\\d+)", &ports_.tcp);
  read("http port (\\d+)", &ports_.http);
}

int NodeProcess::Stop() {
  // Repeated calls, including the one from the destructor, return the first status, and a node
  // that never started gives -1.
  if (!started_) return status_;
  started_ = false;
  status_ = child_.Stop(SIGTERM, 10s);
  return status_;
}

std::optional<PingPong> NextPingPong(UdpEndpoint& ep, std::chrono::milliseconds timeout, sockaddr_in* from) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Each wait gets only the time left, at least 1 ms; a Recv timeout ends the search, and any
    // other datagram loops again.
    auto d = ep.Recv(std::max(left, std::chrono::milliseconds(1)), from);
    if (!d) return std::nullopt;
    if (auto pp = ParsePingPong(*d)) return pp;
  }
  return std::nullopt;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   5120 kB"; stol skips the spaces and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace tovrek::test
