#include "runtime/log_text.h"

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

int64_t tee_append_to_log_file(const std::string& file_name, std::string* data) {
  std::string folder = tee_program_path("log");
  if (folder.empty() || tee_create_dir_path(folder.c_str()) != 0) return -1;
  std::string path = folder + "/" + file_name;
  TeeFile fd = tee_file_open_ex(path.c_str(), TEE_FILE_CREATE | TEE_FILE_READ_WRITE, 0);
  if (fd == TEE_INVALID_FILE) return -1;
  uint64_t before = tee_file_seek(fd, 0, TEE_SEEK_END);
  int64_t result = static_cast<int64_t>(before);
  if (before == TEE_INVALID_SIZE) {
    result = -1;
  } else if (!data->empty()) {
    int64_t n = tee_write_file_offset(fd, before, data->data(), data->size());
    if (n > 0) {
      data->erase(0, static_cast<size_t>(n));
    } else {
      result = -1;
    }
  }
  tee_file_close(fd);
  return result;
}
