/*
 * Keeps an optional replacement clock in an atomic pointer; ticks come from it when set, else from
 * CLOCK_MONOTONIC in milliseconds cut to 32 bits.
 */
#include "runtime/tee_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<TeeClockFn> g_clock{nullptr};
}  // namespace

uint32_t tee_get_system_tick_count() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t tee_get_tick_count() {
  TeeClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : tee_get_system_tick_count();
}

TeeClockFn tee_set_clock(TeeClockFn fn) { return g_clock.exchange(fn, std::memory_order_acq_rel); }
