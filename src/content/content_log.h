#pragma once
// Logging entry points of the content store. System-log lines go through ContentLog (level
// first, so a filtered line costs no formatting); the plain console traces of the seed and
// sanity-check code go through ContentPrint, which stays silent unless a host turns the
// console trace on (the `tovrek` command does with --trace). Library code never writes to
// a host's standard output on its own.

#include <cstdarg>

// Levels of the system log: 0 "LOG_EMERG" .. 7 "LOG_DEBUG".
enum ContentLogLevel { kLogAlert = 1, kLogErr = 3, kLogWarning = 4, kLogInfo = 6, kLogDebug = 7 };

// True when a line of this level would reach the system log.
bool ContentLogEnabled(int level);
void ContentLog(int level, const char* module, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Console trace to standard output (the per-block progress of the full check goes to
// standard error through ContentPrintErr).
void ContentPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ContentPrintErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void SetContentConsoleTrace(bool on);
bool ContentConsoleTrace();
