#pragma once
// A child process with its standard output and error captured, for integration tests that
// drive real `tovrek` processes. The destructor always stops the child (SIGTERM, then SIGKILL).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovrek::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with the given arguments and extra environment entries ("KEY=VALUE").
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Waits until the combined output contains `needle`; false on timeout or when the child exits.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the exit; returns the exit status, 128 + signal for a signal
  // death, or -1 when the child had to be killed after the timeout.
  int Stop(int sig, std::chrono::milliseconds timeout);
  // Waits for a child that ends by itself; -1 on timeout (the child is then killed).
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // Output read so far (standard output and standard error interleaved).
  const std::string& output();

 private:
  void Drain(int timeout_ms);
  int Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string output_;
};

// Runs a command to its end and returns its exit status, capturing the output.
int RunCommand(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout = std::chrono::seconds(120),
               const std::vector<std::string>& env = {});

}  // namespace tovrek::test
