/*
 * Builds one whole line (colour escape, formatted text, reset) in a single string and hands it to
 * the engine console, doing no formatting at all while the console is closed.
 */
#include "runtime/color_print.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "runtime/console_sink.h"
#include "runtime/log_text.h"

int ColorPrint(int color, const char* fmt, ...) {
  if (!fmt) return -1;
  // Checked before any formatting, so a closed console costs one relaxed load.
  if (!tovrek::ConsoleIsOpenFast()) return 0;
  const char* escape = color == TEE_COLOR_RED      ? "\033[1;31m"
                       : color == TEE_COLOR_GREEN  ? "\033[1;32m"
                       : color == TEE_COLOR_YELLOW ? "\033[1;33m"
                                                   : "\033[1;30m";
  const bool tty = isatty(STDOUT_FILENO);
  std::string line;
  if (tty) line += escape;
  va_list ap;
  va_start(ap, fmt);
  const size_t n = tee_append_vformat(&line, fmt, ap);
  va_end(ap);
  if (tty) line += "\033[0m";
  // One write, so the colour and its reset never get separated by another thread's line.
  tovrek::ConsoleWrite(tovrek::ConsoleStream::kOut, line);
  // n comes from the formatting alone, so the escapes added on a terminal are not counted.
  return static_cast<int>(n);
}
