/*
 * Both entry points ask the process-wide system log whether a level is on; ContentLog then hands
 * its variable arguments to VLog.
 */
#include "content/content_log.h"

#include "runtime/system_log.h"

bool ContentLogEnabled(int level) { return CSystemLog::Instance().Enabled(level); }

void ContentLog(int level, const char* module, const char* fmt, ...) {
  CSystemLog& log = CSystemLog::Instance();
  if (!log.Enabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  log.VLog(level, module, fmt, ap);
  va_end(ap);
}
