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
int64_t tee_append_to_log_file(const std::string& file_name, std::string* data);
