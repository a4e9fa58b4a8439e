/*
 * Runs a program as a child process whose standard output and error go into one pipe, and gathers
 * what it writes into output_. Drain and Reap do the reading and the exit collection, and Wait and
 * WaitForOutput loop over them until a deadline. pid_ is positive only while a child is running
 * and not yet reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tovrek::test {

using Clock = std::chrono::steady_clock;

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(SIGTERM, std::chrono::seconds(5));
  if (out_fd_ >= 0) close(out_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty() || pid_ > 0) return false;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the new program; the dup2 copies on descriptors 1 and 2
  // do not carry the flag, so only those stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // putenv keeps the pointer it is given, so each entry is copied with strdup instead of
    // pointing into the vector.
    for (const auto& kv : env) putenv(strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes argv[0] as a path with no PATH search; it returns only on failure, and the child
    // then exits with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write end so that the read end reports end of file once the child's
  // copies close.
  close(fds[1]);
  out_fd_ = fds[0];
  pid_ = pid;
  status_ = -1;
  return true;
}

void ChildProcess::Drain(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  // Nothing readable in time, or a poll error, leaves the pipe open; one call reads at most one
  // 4096-byte chunk.
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

const std::string& ChildProcess::output() {
  Drain(0);
  return output_;
}

bool ChildProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (output_.find(needle) != std::string::npos) return true;
    if (out_fd_ < 0) return false;
    Drain(50);
  }
  return output_.find(needle) != std::string::npos;
}

int ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return status_;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  // -2 means there is no status yet under WNOHANG, or waitpid failed; pid_ stays set.
  if (r != pid_) return -2;
  pid_ = -1;
  // For example, exit(3) gives 3, and death by SIGTERM (15) gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pid_ > 0 && Clock::now() < deadline) {
    Drain(20);
    if (Reap(false) != -2) break;
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(true);
    // A forced kill reports -1 instead of 128 + 9.
    status_ = -1;
  }
  while (out_fd_ >= 0) Drain(100);
  return status_;
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ > 0) kill(pid_, sig);
  return Wait(timeout);
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout,
               const std::vector<std::string>& env) {
  ChildProcess child;
  if (!child.Start(argv, env)) return -1;
  int status = child.Wait(timeout);
  if (output) *output = child.output();
  return status;
}

}  // namespace tovrek::test
