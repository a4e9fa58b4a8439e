#pragma once
// DemoNode: one `tovrek` process the demo runs (a tracker, the café server, a machine),
// bound to its own 127.0.0.x address, its output kept in a file the demo reads. The
// process dies with the demo (a parent-death signal), so an interrupted demo leaves
// nothing running; Stop asks it to end cleanly first and kills it only after a bound.
//
// Threads: used by the demo's one thread only.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovrek::cli {

class DemoNode {
 public:
  DemoNode(std::string name, std::string ip, std::string outputFile);
  ~DemoNode();
  DemoNode(const DemoNode&) = delete;
  DemoNode& operator=(const DemoNode&) = delete;

  // Runs this program with `args` (after the program name). False when it cannot start.
  bool Start(const std::vector<std::string>& args);
  // True while the process runs; reaps it when it has ended.
  bool Running();
  // Exit status once it has ended (-1 while running or when killed by a signal).
  int ExitCode() const { return exit_code_; }
  // Waits until the output holds a line containing `text` (true), the process ends,
  // `timeoutMs` passes or the demo is asked to stop (false).
  bool WaitForLine(const std::string& text, uint32_t timeoutMs);
  // Waits for the process to end by itself; false when it still runs after `timeoutMs` or,
  // when `interruptible`, once the demo is asked to stop.
  bool WaitForExit(uint32_t timeoutMs, bool interruptible = true);
  // SIGTERM, then SIGKILL after `graceMs`. Idempotent.
  void Stop(uint32_t graceMs = 8000);

  // The whole output so far, and its last non-empty line.
  std::string Output() const;
  std::string LastLine() const;
  // The last line that starts with `prefix`, or "".
  std::string LastLineStarting(const std::string& prefix) const;

  const std::string& Name() const { return name_; }
  const std::string& Ip() const { return ip_; }

 private:
  std::string name_;
  std::string ip_;
  std::string output_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// Milliseconds of a steady clock, for the demo's own timing.
uint64_t DemoNowMs();

}  // namespace tovrek::cli
