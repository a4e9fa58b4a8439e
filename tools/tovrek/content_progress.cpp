#include "content_progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace tovrek::cli {
namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted.store(true); }

void DrawBar(const std::string& label, uint64_t done, uint64_t total, double secs) {
  std::fprintf(stderr, "\r%-10s %s   ", label.c_str(), ProgressText(done, total, secs, 30).c_str());
  std::fflush(stderr);
}

}  // namespace

std::string HumanBytes(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return text;
}

std::string ProgressText(uint64_t done, uint64_t total, double secs, int width) {
  const double frac = total ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 1.0;
  const int fill = std::clamp(static_cast<int>(frac * width + 0.5), 0, width);
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string text = "[" + std::string(static_cast<size_t>(fill), '#') + std::string(static_cast<size_t>(width - fill), '.');
  char tail[128];
  std::snprintf(tail, sizeof tail, "] %5.1f%% %s / %s %s/s", frac * 100.0, HumanBytes(done).c_str(),
                HumanBytes(total).c_str(), HumanBytes(static_cast<uint64_t>(rate)).c_str());
  return text + tail;
}

void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool InterruptRequested() { return g_interrupted.load(); }

int RunWithProgress(const std::string& label, uint64_t total, std::atomic<uint64_t>* done,
                    const std::function<int()>& work, double* seconds, const std::function<void()>& poll) {
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto result = std::async(std::launch::async, work);
  int next_tenth = 1;
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (poll) poll();
    const uint64_t now = done->load();
    if (tty) {
      DrawBar(label, now, total, elapsed());
    } else if (total != 0) {
      while (next_tenth < 10 && now * 10 >= total * static_cast<uint64_t>(next_tenth)) {
        std::fprintf(stderr, "%s: %d%% (%s of %s)\n", label.c_str(), next_tenth * 10, HumanBytes(now).c_str(),
                     HumanBytes(total).c_str());
        ++next_tenth;
      }
    }
  }
  const int rc = result.get();
  if (seconds) *seconds = elapsed();
  if (tty) {
    DrawBar(label, done->load(), total, elapsed());
    std::fputc('\n', stderr);
  }
  return rc;
}

}  // namespace tovrek::cli
