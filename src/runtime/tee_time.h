#pragma once
// Wall-clock texts, sleeping and file-time conversion.
//
// Millisecond ticks live in runtime/tee_clock.h; this header is about the calendar. The
// wall clock is replaceable too (tee_set_wall_clock), so tests can put a log line just
// before and just after midnight. The three texts are kept in buffers owned by the
// calling thread, valid until that thread's next call of the same function.

#include <cstdint>
#include <ctime>

// Fills ts with the current real time (CLOCK_REALTIME).
using TeeWallClockFn = void (*)(timespec* ts);
// Installs a replacement wall clock (nullptr restores the system one); returns the old
// replacement.
TeeWallClockFn tee_set_wall_clock(TeeWallClockFn fn);
void tee_get_wall_time(timespec* ts);

// "%d-%02d-%02d %02d:%02d:%02d" in local time.
const char* tee_get_date_time_str();
// "%02u:%02u:%02u.%u" in local time (milliseconds not padded).
const char* tee_get_time_str();
// "%d-%02d-%02d" in local time.
const char* tee_get_date_str();

void tee_sleep(uint32_t ms);

// File times count 100-nanosecond intervals since 1601-01-01 UTC.
constexpr uint64_t TEE_FILETIME_PER_SECOND = 10000000ull;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t TEE_FILETIME_EPOCH_SECONDS = 11644473600ll;

// Exact conversion; every file time is representable as a timespec.
timespec tee_filetime_to_timespec(uint64_t filetime);
// Exact for timespecs on a 100 ns grid, otherwise truncated to the grid. False when the
// time lies before 1601 or past the 64-bit range (out is left alone).
bool tee_timespec_to_filetime(const timespec& ts, uint64_t* filetime);
