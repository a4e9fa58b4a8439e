#pragma once
// The one clock of the engine. Every millisecond tick (timers, back-off, timeouts, speed
// figures) comes from tee_get_tick_count, so a test can install a manual clock and drive
// time-dependent behaviour without waiting.

#include <cstdint>

// Returns milliseconds as a 32-bit count that wraps; compare ticks in unsigned arithmetic.
using TeeClockFn = uint32_t (*)();

uint32_t tee_get_tick_count();

// Installs a replacement clock (nullptr restores the monotonic system clock) and returns
// the previous replacement, if any.
TeeClockFn tee_set_clock(TeeClockFn fn);

// Milliseconds since an arbitrary start on the monotonic system clock, ignoring any
// replacement; for code that must measure real time (the timer thread's deadlines).
uint32_t tee_get_system_tick_count();
