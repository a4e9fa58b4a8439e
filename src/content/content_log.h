#pragma once
// System-log entry point of the content store: the level is checked first, so a filtered
// line costs no formatting. Console traces of the content code go through the engine's
// console sink (TEE_CONSOLE in runtime/console_sink.h), which stays silent unless a host
// opens the console (the `tovrek` content commands do with --trace).

#include <cstdarg>

// Levels of the system log: 0 "LOG_EMERG" .. 7 "LOG_DEBUG".
enum ContentLogLevel { kLogAlert = 1, kLogErr = 3, kLogWarning = 4, kLogInfo = 6, kLogDebug = 7 };

// True when a line of this level would reach the system log.
bool ContentLogEnabled(int level);
void ContentLog(int level, const char* module, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
