/*
 * Formats byte counts and progress text, catches SIGINT and SIGTERM into a flag, and runs long
 * work on its own thread while showing how far it got. RunWithProgress polls the shared done
 * counter every 100 ms, redrawing one bar on a terminal and otherwise printing a line for each
 * tenth passed. The handler only sets the flag; callers read it through InterruptRequested and
 * turn it into a cancel in the poll callback.
 */
#include "content_progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace tovrek::cli {
namespace {

// Never cleared, so once set InterruptRequested stays true for the rest of the process.
std::atomic<bool> g_interrupted{false};
// Once set, CatchInterrupt leaves the lasting handlers in place instead of installing one-shot
// ones.
std::atomic<bool> g_keepCatching{false};

// Only stores the flag; running work sees it on the next poll.
void OnInterrupt(int) { g_interrupted.store(true); }

void DrawBar(const std::string& label, uint64_t done, uint64_t total, double secs) {
  // The leading \r returns to the start of the line, so each call overwrites the previous bar.
  std::fprintf(stderr, "\r%-10s %s   ", label.c_str(), ProgressText(done, total, secs, 30).c_str());
  std::fflush(stderr);
}

}  // namespace

std::string HumanBytes(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Example: 1536 gives "1.5 KiB" and 1023 gives "1023 B"; TiB is the largest unit, so bigger
  // sizes show as thousands of TiB.
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return text;
}

std::string SizeText(uint64_t bytes) {
  return HumanBytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string BytesOfText(uint64_t done, uint64_t total) {
  return HumanBytes(done) + " of " + HumanBytes(total) + " (" + std::to_string(done) + " of " +
         std::to_string(total) + " bytes)";
}

std::string RateText(uint64_t bytes, double secs) {
  return HumanBytes(secs > 0 ? static_cast<double>(bytes) / secs : 0.0) + "/s";
}

std::string ProgressText(uint64_t done, uint64_t total, double secs, int width) {
  // A total of 0 counts as complete. Example: 50 of 200 at width 30 gives 25.0% and 8 '#' (7.5
  // rounded up).
  const double frac = total ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 1.0;
  const int fill = std::clamp(static_cast<int>(frac * width + 0.5), 0, width);
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string text = "[" + std::string(static_cast<size_t>(fill), '#') + std::string(static_cast<size_t>(width - fill), '.');
  char tail[128];
  std::snprintf(tail, sizeof tail, "] %5.1f%% %s / %s %s/s", frac * 100.0, HumanBytes(done).c_str(),
                HumanBytes(total).c_str(), HumanBytes(static_cast<uint64_t>(rate)).c_str());
  return text + tail;
}

static void InstallInterruptHandlers(int flags) {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  // SA_RESETHAND restores the default action after the first signal, so a second interrupt ends
  // the process.
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void CatchInterrupt() {
  if (!g_keepCatching.load()) InstallInterruptHandlers(SA_RESETHAND);
}

void KeepCatchingInterrupts() {
  g_keepCatching.store(true);
  InstallInterruptHandlers(0);
}

bool InterruptRequested() { return g_interrupted.load(); }

int RunWithProgress(const std::string& label, uint64_t total, std::atomic<uint64_t>* done,
                    const std::function<int()>& work, double* seconds, const std::function<void()>& poll) {
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Launched on its own thread so this thread can keep drawing; get below waits for it and returns
  // its result.
  auto result = std::async(std::launch::async, work);
  int next_tenth = 1;
  auto lines = [&](uint64_t now) {
    // Catches up over several tenths at once without dividing: with total 1000 and now 350 it
    // prints 10%, 20% and 30%; it stops at 90%, leaving the end to the closing line.
    while (next_tenth < 10 && now * 10 >= total * static_cast<uint64_t>(next_tenth)) {
      std::fprintf(stderr, "%s: %d%% (%s of %s)\n", label.c_str(), next_tenth * 10, HumanBytes(now).c_str(),
                   HumanBytes(total).c_str());
      ++next_tenth;
    }
  };
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (poll) poll();
    const uint64_t now = done->load();
    if (tty) {
      DrawBar(label, now, total, elapsed());
    } else if (total != 0) {
      lines(now);
    }
  }
  const int rc = result.get();
  if (seconds) *seconds = elapsed();
  // Work that ended without an interruption went over everything: the display says so
  // even where parts were skipped without adding to the counter (a missing file).
  const uint64_t last = rc == 0 && !InterruptRequested() ? total : std::min(done->load(), total);
  // The bar is drawn once more and its line ended, so later output starts on a fresh line.
  if (tty) {
    DrawBar(label, last, total, elapsed());
    std::fputc('\n', stderr);
  } else if (total != 0 && next_tenth <= 10) {
    // One closing line, not the tenths the work went through since the last poll.
    std::fprintf(stderr, "%s: %d%% (%s of %s)\n", label.c_str(), static_cast<int>(last * 100 / total),
                 HumanBytes(last).c_str(), HumanBytes(total).c_str());
  }
  return rc;
}

}  // namespace tovrek::cli
