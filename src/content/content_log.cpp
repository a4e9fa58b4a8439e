#include "content/content_log.h"

#include <atomic>
#include <cstdio>

#include "runtime/system_log.h"

namespace {
std::atomic<bool> g_console_trace{false};
}  // namespace

bool ContentLogEnabled(int level) { return CSystemLog::Instance().Enabled(level); }

void ContentLog(int level, const char* module, const char* fmt, ...) {
  CSystemLog& log = CSystemLog::Instance();
  if (!log.Enabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  log.VLog(level, module, fmt, ap);
  va_end(ap);
}

void ContentPrint(const char* fmt, ...) {
  if (!g_console_trace.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void ContentPrintErr(const char* fmt, ...) {
  if (!g_console_trace.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void SetContentConsoleTrace(bool on) { g_console_trace.store(on, std::memory_order_relaxed); }
bool ContentConsoleTrace() { return g_console_trace.load(std::memory_order_relaxed); }
