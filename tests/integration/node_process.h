#pragma once
// A `tovrek node` process for integration tests: started on a loopback address with its
// own program directory and --trace (tests read the engine's lines), ready once it printed
// its ports, always stopped with SIGTERM.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node_wire.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovrek::test {

// A base port per test process and slot, so parallel runs of the suite do not collide
// (the node moves on to a free port anyway; the tests read what it bound).
uint16_t NodeBasePort(int slot);

struct NodePorts {
  uint16_t udp = 0, tcp = 0, http = 0;
};

class NodeProcess {
 public:
  NodeProcess(const std::string& ip, uint16_t port, const std::vector<std::string>& extra = {});
  ~NodeProcess() { Stop(); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool ready() const { return ports_.udp != 0; }
  const NodePorts& ports() const { return ports_; }
  pid_t pid() const { return child_.pid(); }
  std::string output() { return child_.output(); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return child_.WaitForOutput(text, timeout);
  }
  // SIGTERM; the exit status (0 for a clean stop).
  int Stop();

 private:
  TempDir home_;
  ChildProcess child_;
  bool started_ = false;
  int status_ = -1;
  NodePorts ports_;
};

// The next ping or pong within the timeout; other datagrams are skipped.
std::optional<PingPong> NextPingPong(UdpEndpoint& ep, std::chrono::milliseconds timeout, sockaddr_in* from = nullptr);

// Resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long ResidentKiB(pid_t pid);

}  // namespace tovrek::test
