#include "runtime/color_print.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "runtime/system_log.h"

int ColorPrint(int color, const char* fmt, ...) {
  if (!fmt) return -1;
  const char* escape = color == TEE_COLOR_RED      ? "\033[1;31m"
                       : color == TEE_COLOR_GREEN  ? "\033[1;32m"
                       : color == TEE_COLOR_YELLOW ? "\033[1;33m"
                                                   : "\033[1;30m";
  std::lock_guard<std::mutex> lock(CSystemLog::Instance().mutex());
  bool tty = isatty(STDOUT_FILENO);
  if (tty) fputs(escape, stdout);
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(fmt, ap);
  va_end(ap);
  if (tty) fputs("\033[0m", stdout);
  fflush(stdout);
  return n;
}
