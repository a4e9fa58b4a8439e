#include "runtime/log_file.h"

#include "runtime/log_text.h"
#include "runtime/tee_time.h"

CLogFile::~CLogFile() { Close(); }

std::unique_lock<std::mutex> CLogFile::Lock() {
  return mutex_ ? std::unique_lock<std::mutex>(*mutex_) : std::unique_lock<std::mutex>();
}

int CLogFile::Open(const char* file_name, bool locked) {
  if (!file_name || !*file_name) return -1;
  name_ = file_name;
  if (locked && !mutex_) mutex_ = std::make_unique<std::mutex>();
  return 0;
}

int CLogFile::Write(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = VWrite(fmt, ap);
  va_end(ap);
  return n;
}

int CLogFile::VWrite(const char* fmt, va_list ap) {
  if (name_.empty() || !fmt) return -1;
  auto lock = Lock();
  const int n = static_cast<int>(tee_append_vformat(&buffer_, fmt, ap));
  // Most trace files are written only when closed; a long-lived owner fed by peers must
  // not hold an ever-growing trace in memory meanwhile.
  if (buffer_.size() > kFlushAtBytes && FlushLocked() < 0 && buffer_.size() > 2 * kFlushAtBytes) {
    // The file cannot be written: keep the newest text only.
    const size_t line_start = buffer_.find('\n', buffer_.size() - kFlushAtBytes);
    buffer_.erase(0, line_start == std::string::npos ? buffer_.size() : line_start + 1);
  }
  return n;
}

int64_t CLogFile::Flush() {
  if (name_.empty()) return -1;
  auto lock = Lock();
  return FlushLocked();
}

int64_t CLogFile::FlushLocked() {
  if (buffer_.empty()) return 0;
  return tee_append_to_log_file(std::string(tee_get_date_str()) + "---" + name_, &buffer_);
}

int64_t CLogFile::Close() {
  if (name_.empty()) return 0;
  int64_t rc = Flush();
  name_.clear();
  return rc;
}
