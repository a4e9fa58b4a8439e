#pragma once
// CLogFile: a component trace file ("SYNC.txt", "share_mng.txt", "syncto-<id>.txt", ...).
// Text is collected in memory by Write and appended on Flush to the file
// "log/<YYYY-MM-DD>---<name>" in the program directory. Owned by its component; a locked
// instance may be written and flushed from any thread, an unlocked one from one thread
// only. Closing (or destroying) flushes what is left, and so does a Write that leaves more
// than kFlushAtBytes buffered. The file's size is capped with rotation (runtime/log_text.h).

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/system_log.h"  // tee_method_name
#include "runtime/tee_time.h"    // tee_get_time_str

class CLogFile {
 public:
  CLogFile() = default;
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // Names the file and, when locked, creates the mutex. 0, or -1 without a name.
  int Open(const char* file_name, bool locked);
  // Appends the formatted text as it is (callers add prefix and newline). Returns the
  // characters added, -1 when not open.
  int Write(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int VWrite(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  // 0 when nothing is buffered; otherwise the file size before the write, or -1 (the text
  // stays buffered for the next try).
  int64_t Flush();
  // Flushes and forgets the name. Returns the Flush result.
  int64_t Close();

  bool is_open() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 static constexpr size_t kFlushAtBytes = 1u << 20;

 private:
  std::unique_lock<std::mutex> Lock();
  int64_t FlushLocked();  // the lock (when locked) is held

  std::string name_;
  std::string buffer_;  // guarded by mutex_ when locked
  std::unique_ptr<std::mutex> mutex_;
};

// A trace line "<hh:mm:ss.ms>-[Class::Method:(line:N)]<text>" for a CLogFile.
#define TEE_TRACE(log_file, fmt, ...)                                                              \
  (log_file).Write("%s-[%s:(line:%d)]" fmt, tee_get_time_str(), tee_method_name(__PRETTY_FUNCTION__), \
                   __LINE__, ##__VA_ARGS__)
