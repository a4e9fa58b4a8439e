#include "runtime/console_sink.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/log_text.h"
#include "runtime/system_log.h"

namespace tovrek {

namespace console_detail {
std::atomic<bool> g_open{false};
}

namespace {

// The writer is swapped only by tests and hosts at start-up; a lock of its own keeps a
// swap from racing a line in flight.
std::mutex& WriterMutex() {
  static std::mutex m;
  return m;
}
ConsoleWriter& Writer() {
  static ConsoleWriter w;
  return w;
}

void WriteDefault(ConsoleStream stream, std::string_view text) {
  FILE* f = stream == ConsoleStream::kErr ? stderr : stdout;
  // The system log echoes to the same stream under this lock; sharing it keeps lines whole.
  std::lock_guard<std::mutex> lock(CSystemLog::Instance().mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void ConsoleSetOpen(bool open) { console_detail::g_open.store(open, std::memory_order_relaxed); }
bool ConsoleIsOpen() { return console_detail::g_open.load(std::memory_order_relaxed); }

void ConsoleSetWriter(ConsoleWriter writer) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  Writer() = std::move(writer);
}

void ConsoleWrite(ConsoleStream stream, std::string_view text) {
  if (!ConsoleIsOpen() || text.empty()) return;
  {
    std::lock_guard<std::mutex> lock(WriterMutex());
    if (Writer()) {
      Writer()(stream, text);
      return;
    }
  }
  WriteDefault(stream, text);
}

int ConsoleVPrintf(ConsoleStream stream, const char* fmt, va_list ap) {
  if (!ConsoleIsOpen() || !fmt) return 0;
  std::string line;
  tee_append_vformat(&line, fmt, ap);
  ConsoleWrite(stream, line);
  return static_cast<int>(line.size());
}

int ConsolePrintf(ConsoleStream stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ConsoleVPrintf(stream, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace tovrek
