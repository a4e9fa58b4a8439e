#pragma once
// Progress display of the commands. For the content commands (seed, check, demo) work runs
// on a worker thread and adds to an atomic byte counter; the calling thread polls it and
// draws. On a terminal (standard error) one bar is redrawn in place; otherwise a plain line
// is written at every tenth of the work, so logs of scripted runs stay readable. The mirror
// draws its own line (it adds the current file) from the same bar text.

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
// Rates and other figures computed as doubles (negative counts as 0).
inline std::string HumanBytes(double bytes) { return HumanBytes(static_cast<uint64_t>(bytes > 0 ? bytes : 0)); }

// "12.3 MiB (12897484 bytes)": the size people read, and the exact count scripts need.
std::string SizeText(uint64_t bytes);
// "1.2 MiB of 5.0 MiB (1258291 of 5242880 bytes)".
std::string BytesOfText(uint64_t done, uint64_t total);
// "3.1 MiB/s": `bytes` over `secs` (0 B/s for no time).
std::string RateText(uint64_t bytes, double secs);

// "[######......]  45.0% 1.0 MiB / 2.2 MiB 3.1 MiB/s": a bar of `width` cells, the share
// done, the bytes and the average rate over `secs`.
std::string ProgressText(uint64_t done, uint64_t total, double secs, int width);

// Installs SIGINT and SIGTERM handlers that only raise the flag returned by
// InterruptRequested(); a second signal ends the process as usual. Does nothing once
// KeepCatchingInterrupts ran.
void CatchInterrupt();
// The same handlers for good: every further signal only raises the flag again, and no
// later CatchInterrupt replaces them. For a command that must clean up (stop its children,
// remove its scratch folder) however often it is asked to stop.
void KeepCatchingInterrupts();
bool InterruptRequested();

}  // namespace tovrek::cli
