#pragma once
// CSystemLog: the process-wide system log. Lines are buffered in memory and appended in
// batches to the day's file "log/YYYY-MM-DD.log" in the program directory. Any thread may
// log; one mutex serialises buffer, file and console so lines never interleave. The object
// lives for the whole process (never destroyed) and is usable between Init and Close;
// lines logged outside that window are dropped.
//
// Logging below the active level costs one relaxed load: use the TEE_LOG / TEE_LOG_AT
// macros, which test the level before any argument is evaluated or formatted.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/thread_annotations.h"

constexpr int LOG_EMERG = 0;
constexpr int LOG_ALERT = 1;
constexpr int LOG_CRIT = 2;
constexpr int LOG_ERR = 3;
constexpr int LOG_WARNING = 4;
constexpr int LOG_NOTICE = 5;
constexpr int LOG_INFO = 6;
constexpr int LOG_DEBUG = 7;

class CSystemLog {
 public:
  static CSystemLog& Instance();

  CSystemLog() = default;
  CSystemLog(const CSystemLog&) = delete;
  CSystemLog& operator=(const CSystemLog&) = delete;

  // Sets filter level and echo; a non-zero buffer_limit replaces the limit (default
  // 1048576 bytes). May be called again to change the level. Returns 0.
  int Init(uint32_t buffer_limit, int filter_level, int echo);
  // True when a line of this level would be kept (levels above 7 count as 7).
  bool Enabled(int level) const {
    if (level < 0 || level > LOG_DEBUG) level = LOG_DEBUG;
    return initialised_.load(std::memory_order_relaxed) && level <= level_.load(std::memory_order_relaxed);
  }
  // Appends "<date time> <LEVEL> <module>:<text>" plus a newline unless fmt ends with one.
  // Returns the bytes appended, 0 when the line is dropped.
  int Log(int level, const char* module, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  int VLog(int level, const char* module, const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));
  // Writes the buffer to the day's file (creating "log/" and the file even when there is
  // nothing to write). Returns the file size before the write, -1 when folder or file
  // cannot be made; the text then stays buffered for the next try. A line logged while the
  // buffer is over its limit and the file still cannot be written drops the oldest lines
  // first, keeping the newest half a limit.
  int64_t Flush();
  // Flushes and stops logging until the next Init.
  void Close();

  int filter_level() const { return level_.load(); }
  uint32_t buffer_limit() const { return limit_.load(); }
  bool echo() const { return echo_.load(); }
  size_t buffered_bytes();
  // The console lock: console lines are written under the same lock as the echo of log
  // lines, so the two never interleave.
  std::mutex& mutex() { return mutex_.native(); }

  static const char* LevelName(int level);

 private:
  int64_t FlushLocked() REQUIRES(mutex_);

  tovrek::Mutex mutex_;
  std::string buffer_ GUARDED_BY(mutex_);
  uint32_t last_time_flush_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> initialised_{false};
  std::atomic<int> level_{LOG_WARNING};
  std::atomic<bool> echo_{false};
  std::atomic<uint32_t> limit_{0x100000};
};

// "Class::Method" from __PRETTY_FUNCTION__ (return type and parameters cut off), in a
// buffer owned by the calling thread.
const char* tee_method_name(const char* pretty_function);

#define TEE_LOG(level, module, ...)                                  \
  do {                                                               \
    CSystemLog& tee_log_ = CSystemLog::Instance();                   \
    if (tee_log_.Enabled(level)) tee_log_.Log(level, module, __VA_ARGS__); \
  } while (0)

// A system log line that starts with "(Class::Method:line )", the form every caller uses.
#define TEE_LOG_AT(level, module, fmt, ...)                                                           \
  do {                                                                                                \
    CSystemLog& tee_log_ = CSystemLog::Instance();                                                    \
    if (tee_log_.Enabled(level))                                                                      \
      tee_log_.Log(level, module, "(%s:%d )" fmt, tee_method_name(__PRETTY_FUNCTION__), __LINE__,     \
                   ##__VA_ARGS__);                                                                    \
  } while (0)
