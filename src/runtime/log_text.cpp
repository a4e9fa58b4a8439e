#include "runtime/log_text.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_path.h"

size_t tee_append_vformat(std::string* out, const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else {
    size_t old = out->size();
    out->resize(old + static_cast<size_t>(n) + 1);
    vsnprintf(out->data() + old, static_cast<size_t>(n) + 1, fmt, ap);
    out->resize(old + static_cast<size_t>(n));
  }
  return static_cast<size_t>(n);
}

namespace {

constexpr uint64_t kMinFileBytes = 1024;
constexpr uint32_t kMaxKeepFiles = 99;

std::atomic<uint64_t> g_max_file_bytes{TEE_LOG_DEFAULT_MAX_FILE_BYTES};
std::atomic<uint32_t> g_keep_files{TEE_LOG_DEFAULT_KEEP_FILES};

// "<path>" → "<path>.1" → ... → "<path>.<keep>", the oldest dropped. A missing step (a
// file deleted by hand) is fine: rename simply fails for it.
void Rotate(const std::string& path, uint32_t keep) {
  if (keep == 0) {
    unlink(path.c_str());
    return;
  }
  unlink((path + "." + std::to_string(keep)).c_str());
  for (uint32_t i = keep; i > 1; --i) {
    rename((path + "." + std::to_string(i - 1)).c_str(), (path + "." + std::to_string(i)).c_str());
  }
  rename(path.c_str(), (path + ".1").c_str());
}

// How much of data (from its start) goes into a file that has `room` bytes left: whole
// lines when at least one fits, otherwise — only into an empty file — as much as fits.
size_t PieceLength(const std::string& data, uint64_t room, bool file_empty) {
  if (data.size() <= room) return data.size();
  const size_t window = static_cast<size_t>(room);
  const size_t line_end = window == 0 ? std::string::npos : data.rfind('\n', window - 1);
  if (line_end != std::string::npos) return line_end + 1;
  return file_empty ? window : 0;
}

}  // namespace

void tee_log_set_limits(uint64_t max_file_bytes, uint32_t keep_files) {
  if (max_file_bytes == 0) max_file_bytes = TEE_LOG_DEFAULT_MAX_FILE_BYTES;
  g_max_file_bytes.store(std::max(max_file_bytes, kMinFileBytes));
  g_keep_files.store(std::min(keep_files, kMaxKeepFiles));
}

uint64_t tee_log_max_file_bytes() { return g_max_file_bytes.load(); }
uint32_t tee_log_keep_files() { return g_keep_files.load(); }

int64_t tee_append_to_log_file(const std::string& file_name, std::string* data) {
  std::string folder = tee_program_path("log");
  if (folder.empty() || tee_create_dir_path(folder.c_str()) != 0) return -1;
  const std::string path = folder + "/" + file_name;
  const uint64_t cap = g_max_file_bytes.load();
  const uint32_t keep = g_keep_files.load();
  int64_t result = -1;
  // Every file started here takes at least half a cap before it is rotated (whole lines of
  // at most a cap each, or a cut at the cap), so the turns are bounded by the data; the
  // explicit bound also ends the loop on a file system that keeps the name full whatever
  // we do.
  const size_t max_turns = 4 * (data->size() / kMinFileBytes + 2);
  for (size_t turn = 0; turn < max_turns; ++turn) {
    TeeFile fd = tee_file_open_ex(path.c_str(), TEE_FILE_CREATE | TEE_FILE_READ_WRITE, 0);
    if (fd == TEE_INVALID_FILE) return -1;
    const uint64_t size = tee_file_seek(fd, 0, TEE_SEEK_END);
    if (size == TEE_INVALID_SIZE) {
      tee_file_close(fd);
      return -1;
    }
    if (result < 0) result = static_cast<int64_t>(size);
    if (data->empty()) {
      tee_file_close(fd);
      return result;
    }
    const size_t piece = PieceLength(*data, size < cap ? cap - size : 0, size == 0);
    if (piece == 0) {
      tee_file_close(fd);
      Rotate(path, keep);
      continue;
    }
    const int64_t n = tee_write_file_offset(fd, size, data->data(), piece);
    tee_file_close(fd);
    if (n <= 0) return -1;
    data->erase(0, static_cast<size_t>(n));
  }
  return data->empty() ? result : -1;
}
