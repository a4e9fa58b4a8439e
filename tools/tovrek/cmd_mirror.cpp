// `tovrek mirror SRC DST`: makes DST match SRC through P2PSyncPath, showing progress.
//
// On a terminal the progress is one bar redrawn in place (bytes, speed, current file);
// otherwise plain lines: one per file started and one per second for long files. Ctrl-C
// (or SIGTERM) cancels the copy in flight cleanly: the engine removes its partial file,
// and a second Ctrl-C ends the process at once.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "command.h"
#include "content_progress.h"
#include "tovrek/tovrek.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovrek::cli::HumanBytes;

struct MirrorOptions {
  std::string src;
  std::string dst;
  int mode = 4;
  uint32_t limit_kb = 0;
  uint64_t min_free_mb = 0;
};

// What the progress display knows; the engine calls back on this (the calling) thread.
struct ProgressView {
  bool tty = false;
  Clock::time_point start = Clock::now();
  Clock::time_point last_draw{};
  std::string file;
  uint64_t done = 0;   // bytes of finished files plus the current file's part
  uint64_t total = 0;  // bytes the run copies
  bool drawn = false;  // a bar is on screen and needs a line end
};

int TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
  return 100;
}

// Keeps the end of a long name, which tells files apart better than its start.
std::string FitName(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  if (room <= 3) return name.substr(name.size() - room);
  return "..." + name.substr(name.size() - (room - 3));
}

void Draw(ProgressView& view, uint64_t total, const std::string& file, bool new_file) {
  const auto now = Clock::now();
  const double secs = std::chrono::duration<double>(now - view.start).count();
  const double rate = secs > 0 ? static_cast<double>(view.done) / secs : 0.0;
  const double pct = total ? 100.0 * static_cast<double>(view.done) / static_cast<double>(total) : 100.0;
  if (view.tty) {
    const std::string head = "\r" + tovrek::cli::ProgressText(view.done, total, secs, 24) + " ";
    const size_t used = head.size();
    const size_t width = static_cast<size_t>(TerminalWidth());
    const size_t room = width > used + 1 ? width - used - 1 : 0;
    std::printf("%s%s\033[K", head.c_str(), FitName(file, room).c_str());
    view.drawn = true;
  } else if (new_file) {
    std::printf("[%5.1f%%] %s\n", pct, file.c_str());
  } else {
    std::printf("[%5.1f%%] %s / %s %s/s %s\n", pct, HumanBytes(view.done).c_str(), HumanBytes(total).c_str(),
                HumanBytes(static_cast<uint64_t>(rate)).c_str(), file.c_str());
  }
  std::fflush(stdout);
  view.last_draw = now;
}

void OnProgress(void* context, uint32_t total_lo, uint32_t total_hi, uint32_t copied_lo, uint32_t copied_hi,
                uint32_t, uint32_t, uint32_t file_done_lo, uint32_t file_done_hi, const char* file_name, double,
                uint8_t* cancel) {
  auto& view = *static_cast<ProgressView*>(context);
  if (tovrek::cli::InterruptRequested()) *cancel = 1;
  const uint64_t total = (static_cast<uint64_t>(total_hi) << 32) | total_lo;
  const uint64_t copied = (static_cast<uint64_t>(copied_hi) << 32) | copied_lo;
  const uint64_t file_done = (static_cast<uint64_t>(file_done_hi) << 32) | file_done_lo;
  view.done = copied + file_done;
  view.total = total;
  const std::string name = file_name ? file_name : "";
  const bool new_file = name != view.file;
  view.file = name;
  const auto interval = view.tty ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
  if ((new_file && !view.tty) || Clock::now() - view.last_draw >= interval) Draw(view, total, name, new_file);
}

void RunMirror(const MirrorOptions& opt) {
  ProgressView view;
  view.tty = ::isatty(STDOUT_FILENO) == 1;

  tovrek::cli::CatchInterrupt();

  const uint64_t limit = static_cast<uint64_t>(opt.limit_kb) * 1024;
  const uint32_t limit_bytes =
      static_cast<uint32_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  const uint64_t min_free = opt.min_free_mb > (std::numeric_limits<uint64_t>::max() >> 20)
                                ? std::numeric_limits<uint64_t>::max()
                                : opt.min_free_mb << 20;
  char err[1024] = {0};
  const int32_t rc = P2PSyncPath(opt.src.c_str(), opt.dst.c_str(), opt.mode, limit_bytes, &view,
                                 static_cast<uint32_t>(min_free), static_cast<uint32_t>(min_free >> 32), err,
                                 static_cast<int32_t>(sizeof err), OnProgress);

  if (view.drawn) {
    if (rc == 0) Draw(view, view.total, view.file, false);  // the last redraw may have been skipped
    std::printf("\n");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - view.start).count();
  if (rc != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", err[0] ? err : "mirror failed");
    tovrek::cli::ExitStatus() = 1;
    return;
  }
  std::printf("mirror done: %s copied in %.2f s\n", HumanBytes(view.done).c_str(), secs);
  std::fflush(stdout);
}

void SetupMirror(CLI::App& root) {
  static MirrorOptions opt;
  auto* cmd = root.add_subcommand("mirror", "Make DST match SRC by local file copies");
  cmd->add_option("SRC", opt.src, "Source folder")->required();
  cmd->add_option("DST", opt.dst, "Destination folder (created when missing)")->required();
  cmd->add_option("--mode", opt.mode,
                  "0 copy missing files only, 1 copy when times differ, 2 when the source is newer, "
                  "3 always, 4 mirror: as 1 and delete extras, copy times and permissions")
      ->check(CLI::Range(0, 4))
      ->capture_default_str();
  cmd->add_option("--limit", opt.limit_kb, "Copy speed limit in KB/s (0 = none)")->capture_default_str();
  cmd->add_option("--min-free", opt.min_free_mb, "Fail unless DST's file system has this many MB free")
      ->capture_default_str();
  cmd->callback([] { RunMirror(opt); });
}

}  // namespace

TOVREK_COMMAND("mirror", SetupMirror);
