#include "runtime/system_log.h"

#include "runtime/console_sink.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/log_text.h"
#include "runtime/no_destructor.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_time.h"

namespace {

constexpr uint32_t kTimeFlushMs = 30000;
const char* const kLevelNames[] = {"LOG_EMERG",   "LOG_ALERT",  "LOG_CRIT", "LOG_ERR",
                                   "LOG_WARNING", "LOG_NOTICE", "LOG_INFO", "LOG_DEBUG"};

}  // namespace

CSystemLog& CSystemLog::Instance() {
  static NoDestructor<CSystemLog> instance;
  return *instance;
}

const char* CSystemLog::LevelName(int level) {
  if (level < 0 || level > LOG_DEBUG) level = LOG_DEBUG;
  return kLevelNames[level];
}

int CSystemLog::Init(uint32_t buffer_limit, int filter_level, int echo) {
  tovrek::MutexLock lock(&mutex_);
  level_.store(filter_level);
  echo_.store(echo != 0);
  if (buffer_limit != 0) limit_.store(buffer_limit);
  if (buffer_.capacity() < limit_.load()) buffer_.reserve(limit_.load());
  initialised_.store(true);
  return 0;
}

size_t CSystemLog::buffered_bytes() {
  tovrek::MutexLock lock(&mutex_);
  return buffer_.size();
}

int CSystemLog::Log(int level, const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = VLog(level, module, fmt, ap);
  va_end(ap);
  return n;
}

int CSystemLog::VLog(int level, const char* module, const char* fmt, va_list ap) {
  if (level < 0 || level > LOG_DEBUG) level = LOG_DEBUG;
  if (!Enabled(level) || !fmt) return 0;
  std::string echo;
  size_t added = 0;
  {
    tovrek::MutexLock lock(&mutex_);
    if (!initialised_.load()) return 0;  // closed while we waited for the lock
    if (buffer_.size() > limit_.load() && FlushLocked() < 0) {
      // The log folder cannot be written (an installed program's folder, a full disk): keep
      // the newest lines, half a limit of them, so the buffer does not grow without bound.
      const size_t keep_from = buffer_.size() - limit_.load() / 2;
      const size_t line_start = buffer_.find('\n', keep_from);
      buffer_.erase(0, line_start == std::string::npos ? buffer_.size() : line_start + 1);
    }
    size_t start = buffer_.size();
    buffer_ += tee_get_date_time_str();
    buffer_ += ' ';
    buffer_ += kLevelNames[level];
    buffer_ += ' ';
    buffer_ += module ? module : "";
    buffer_ += ':';
    tee_append_vformat(&buffer_, fmt, ap);
    size_t fmt_len = strlen(fmt);
    if (fmt_len == 0 || fmt[fmt_len - 1] != '\n') buffer_ += '\n';
    added = buffer_.size() - start;
    // The echo is part of the engine's console: shown only while a host has it open.
    if (echo_.load() && tovrek::ConsoleIsOpen()) {
      bool red = level <= LOG_ERR && isatty(STDOUT_FILENO);
      if (red) echo += "\033[1;31m";
      echo.append(buffer_, start, added);
      if (red) echo += "\033[0m";
    }
    if (level == LOG_EMERG) FlushLocked();
    uint32_t now = tee_get_tick_count();
    if (now - last_time_flush_ >= kTimeFlushMs) {
      last_time_flush_ = now;
      FlushLocked();
    }
  }
  // Written after the lock is let go: the console takes it for itself, and writes the
  // line (with its colour) whole.
  if (!echo.empty()) tovrek::ConsoleWrite(tovrek::ConsoleStream::kOut, echo);
  return static_cast<int>(added);
}

int64_t CSystemLog::Flush() {
  tovrek::MutexLock lock(&mutex_);
  return FlushLocked();
}

int64_t CSystemLog::FlushLocked() {
  return tee_append_to_log_file(std::string(tee_get_date_str()) + ".log", &buffer_);
}

void CSystemLog::Close() {
  tovrek::MutexLock lock(&mutex_);
  if (!initialised_.load()) return;
  FlushLocked();
  initialised_.store(false);
  // Release the memory; a buffer the disk refused is lost here, as the process is ending.
  std::string().swap(buffer_);
}

const char* tee_method_name(const char* pretty) {
  thread_local std::string name;
  name.clear();
  if (!pretty) return "";
  // The name ends at the '(' that opens the parameter list and starts after the last space
  // before it that is outside template brackets (the end of the return type).
  const char* open = strchr(pretty, '(');
  if (!open) return pretty;
  int depth = 0;
  const char* start = pretty;
  for (const char* p = pretty; p < open; ++p) {
    if (*p == '<') ++depth;
    if (*p == '>' && depth > 0) --depth;
    if (*p == ' ' && depth == 0) start = p + 1;
  }
  name.assign(start, static_cast<size_t>(open - start));
  // Anonymous namespaces add nothing to a log line.
  static const std::string kAnon = "{anonymous}::";
  for (size_t at; (at = name.find(kAnon)) != std::string::npos;) name.erase(at, kAnon.size());
  return name.c_str();
}
