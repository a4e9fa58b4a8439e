#pragma once
// Progress display of the content commands (seed, check, demo). Work runs on a worker
// thread and adds to an atomic byte counter; the calling thread polls it and draws. On a
// terminal (standard error) one bar is redrawn in place; otherwise a plain line is written
// at every tenth of the work, so logs of scripted runs stay readable.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tovrek::cli {

// Runs `work` on a worker thread while showing `label` and the progress of `done` against
// `total` bytes. `poll` (optional) is called on every redraw (for a Ctrl-C check). Returns
// what `work` returned and the seconds it took.
int RunWithProgress(const std::string& label, uint64_t total, std::atomic<uint64_t>* done,
                    const std::function<int()>& work, double* seconds, const std::function<void()>& poll = nullptr);

// "12.3 MiB" style text.
std::string HumanBytes(uint64_t bytes);

// Installs a SIGINT handler that only raises the flag returned by InterruptRequested().
void CatchInterrupt();
bool InterruptRequested();

}  // namespace tovrek::cli
