/*
 * Starts this same executable as a child process whose standard output and error go to a file,
 * then lets the caller poll, wait for and stop it. Start forks and execs. Running is the one place
 * that reaps the child, with a non-blocking waitpid that records the exit code and clears pid_;
 * WaitForLine, WaitForExit and Stop all build on it. Output rereads the whole file on every call,
 * and LastLine and LastLineStarting split that text into lines.
 */
#include "demo_node.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "content_progress.h"

namespace tovrek::cli {

// A steady clock, so the timeouts built from it do not jump when the wall clock is changed.
uint64_t DemoNowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

DemoNode::DemoNode(std::string name, std::string ip, std::string outputFile)
    : name_(std::move(name)), ip_(std::move(ip)), output_(std::move(outputFile)) {}

DemoNode::~DemoNode() { Stop(); }

bool DemoNode::Start(const std::vector<std::string>& args) {
  char self[PATH_MAX] = {0};
  // readlink does not add a terminating NUL, so the zeroed buffer keeps one byte back and `self`
  // stays a proper string for execv.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  // O_TRUNC drops a previous run's output, so WaitForLine cannot match stale lines; O_CLOEXEC
  // keeps this descriptor out of the exec'ed program, which gets only the dup2 copies.
  const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  std::vector<std::string> full{self};
  full.insert(full.end(), args.begin(), args.end());
  // argv points into the strings of `full` and is built before fork, so the child allocates
  // nothing before execv.
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(out);
    return false;
  }
  if (pid == 0) {
    // The node must not outlive the demo, whatever ends the demo.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal would ever come, so the child
    // compares against the pid taken before fork and quits.
    if (getppid() != parent) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execv(self, argv.data());
    // Reached only when execv fails; the parent later sees exit code 127.
    _exit(127);
  }
  close(out);
  pid_ = pid;
  exit_code_ = -1;
  return true;
}

bool DemoNode::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A child ended by a signal leaves exit_code_ at -1; a waitpid error (r == -1) also clears pid_
  // without touching the code.
  if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

bool DemoNode::WaitForLine(const std::string& text, uint32_t timeoutMs) {
  const uint64_t end = DemoNowMs() + timeoutMs;
  while (DemoNowMs() < end && !InterruptRequested()) {
    if (Output().find(text) != std::string::npos) return true;
    // The child may write the line just before it ends, so the output is checked once more after
    // it has stopped.
    if (!Running()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool DemoNode::WaitForExit(uint32_t timeoutMs, bool interruptible) {
  const uint64_t end = DemoNowMs() + timeoutMs;
  while (Running()) {
    if (DemoNowMs() >= end || (interruptible && InterruptRequested())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void DemoNode::Stop(uint32_t graceMs) {
  // Running reaps a child that already ended, so Stop on a stopped or never-started node returns
  // at once.
  if (!Running()) return;
  kill(pid_, SIGTERM);
  // A stop runs to its end even when the demo itself is being stopped.
  if (WaitForExit(graceMs, false)) return;
  // After SIGKILL a blocking waitpid reaps the child; exit_code_ stays -1, as Start set it.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string DemoNode::Output() const {
  // A missing file reads as empty text.
  std::ifstream in(output_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Lines of the output; a terminal-style redraw ("\r") starts a new line as well.
std::vector<std::string> Lines(const std::string& text) {
  // Empty pieces are dropped, so "a\r\rb\n" gives the two lines "a" and "b".
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!cur.empty()) lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

std::string DemoNode::LastLine() const {
  auto lines = Lines(Output());
  return lines.empty() ? std::string() : lines.back();
}

std::string DemoNode::LastLineStarting(const std::string& prefix) const {
  auto lines = Lines(Output());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // rfind with position 0 tests only for a match at the start; an empty prefix matches any line
    // and gives the last one.
    if (it->rfind(prefix, 0) == 0) return *it;
  }
  return std::string();
}

}  // namespace tovrek::cli
