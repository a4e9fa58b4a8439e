/*
 * Reads the wall time from an installed replacement function or else from CLOCK_REALTIME, turns it
 * into local calendar fields with milliseconds, and formats those into per-thread buffers. Also
 * sleeps in milliseconds and converts between file times and timespec values.
 */
#include "runtime/tee_time.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Atomic, so tee_set_wall_clock and readers on other threads need no lock.
std::atomic<TeeWallClockFn> g_wall_clock{nullptr};

struct LocalNow {
  tm cal{};
  unsigned ms = 0;
};

LocalNow Now() {
  timespec ts{};
  tee_get_wall_time(&ts);
  LocalNow now;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &now.cal);
  // Nanoseconds are truncated to milliseconds: 987654321 ns gives 987.
  now.ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
  return now;
}

}  // namespace

TeeWallClockFn tee_set_wall_clock(TeeWallClockFn fn) { return g_wall_clock.exchange(fn); }

void tee_get_wall_time(timespec* ts) {
  TeeWallClockFn fn = g_wall_clock.load();
  if (fn) {
    fn(ts);
  } else {
    clock_gettime(CLOCK_REALTIME, ts);
  }
}

const char* tee_get_date_time_str() {
  thread_local char buf[64];
  LocalNow n = Now();
  snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", n.cal.tm_year + 1900, n.cal.tm_mon + 1, n.cal.tm_mday,
           n.cal.tm_hour, n.cal.tm_min, n.cal.tm_sec);
  return buf;
}

const char* tee_get_time_str() {
  thread_local char buf[48];
  LocalNow n = Now();
  // The milliseconds are not padded, so 5 ms prints as "12:00:00.5".
  snprintf(buf, sizeof buf, "%02u:%02u:%02u.%u", static_cast<unsigned>(n.cal.tm_hour),
           static_cast<unsigned>(n.cal.tm_min), static_cast<unsigned>(n.cal.tm_sec), n.ms);
  return buf;
}

const char* tee_get_date_str() {
  thread_local char buf[48];
  LocalNow n = Now();
  snprintf(buf, sizeof buf, "%d-%02d-%02d", n.cal.tm_year + 1900, n.cal.tm_mon + 1, n.cal.tm_mday);
  return buf;
}

void tee_sleep(uint32_t ms) {
  // For example 2500 ms becomes 2 seconds and 500000000 nanoseconds.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // Resume after signals so a sleep always lasts its full time.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

timespec tee_filetime_to_timespec(uint64_t filetime) {
  timespec ts{};
  // The file time 116444736000000000 gives 11644473600 seconds, minus the epoch offset: 0, the
  // start of 1970.
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(filetime / TEE_FILETIME_PER_SECOND) - TEE_FILETIME_EPOCH_SECONDS);
  // Each leftover tick is 100 ns.
  ts.tv_nsec = static_cast<long>((filetime % TEE_FILETIME_PER_SECOND) * 100);
  return ts;
}

bool tee_timespec_to_filetime(const timespec& ts, uint64_t* filetime) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) return false;
  int64_t sec = static_cast<int64_t>(ts.tv_sec);
  if (sec < -TEE_FILETIME_EPOCH_SECONDS) return false;
  uint64_t since_1601 = static_cast<uint64_t>(sec) + static_cast<uint64_t>(TEE_FILETIME_EPOCH_SECONDS);
  uint64_t ticks = 0;
  // The first test keeps sec plus the offset within int64 range; the added ticks truncate, so 150
  // ns adds 1 tick.
  if (sec > INT64_MAX - TEE_FILETIME_EPOCH_SECONDS ||
      __builtin_mul_overflow(since_1601, TEE_FILETIME_PER_SECOND, &ticks) ||
      __builtin_add_overflow(ticks, static_cast<uint64_t>(ts.tv_nsec) / 100, &ticks)) {
    return false;
  }
  *filetime = ticks;
  return true;
}
