#pragma once
// Small text helpers shared by the log writers: printf into a growing string, and the
// append-to-a-file step of a flush.

#include <cstdarg>
#include <cstdint>
#include <string>

// Appends the formatted text to out; returns the number of characters added (0 on a
// formatting error).
size_t tee_append_vformat(std::string* out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Appends data to the file "log/<file_name>" in the program directory, creating folder and
// file when needed. On success the written bytes are removed from data and the file's size
// before the write is returned; -1 when the folder or file cannot be made or written (data
// then keeps what was not written).
//
// Every such file has a size cap: when the next piece would take it past the cap it is
// renamed "<name>.1" (older ones move to ".2" and so on up to the number kept, the oldest
// is dropped) and a new file starts. Pieces end at a line end where one fits, so a line is
// split only when it alone is longer than the cap. One name thus never holds more than
// (kept + 1) x cap bytes, however much is logged (peers can make a node log a line per
// datagram).
int64_t tee_append_to_log_file(const std::string& file_name, std::string* data);

constexpr uint64_t TEE_LOG_DEFAULT_MAX_FILE_BYTES = 16u << 20;
constexpr uint32_t TEE_LOG_DEFAULT_KEEP_FILES = 4;
// Sets the cap and the number of rotated files kept (any thread; applies from the next
// write). A cap of 0 restores the default; caps below 1024 bytes count as 1024; at most
// 99 files are kept, and 0 kept means a full file is simply started afresh.
void tee_log_set_limits(uint64_t max_file_bytes, uint32_t keep_files);
uint64_t tee_log_max_file_bytes();
uint32_t tee_log_keep_files();
