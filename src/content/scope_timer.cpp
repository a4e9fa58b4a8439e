/*
 * Times one scope: the constructor records the start tick and local time text, and the destructor
 * prints a console line only when the threshold has been reached.
 */
#include "content/scope_timer.h"

#include "content/content_log.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_time.h"

ScopeTimer::ScopeTimer(const char* label, uint32_t threshold_ms, const void* context)
    : label_(label ? label : ""),
      threshold_ms_(threshold_ms),
      context_(context),
      start_tick_(tee_get_tick_count()),
      start_time_(tee_get_time_str()) {}

// Unsigned 32-bit subtraction keeps the result right even when the tick count wraps once between
// start and now.
uint32_t ScopeTimer::ElapsedMs() const { return tee_get_tick_count() - start_tick_; }

ScopeTimer::~ScopeTimer() {
  const uint32_t used = ElapsedMs();
  if (used < threshold_ms_) return;
  TEE_CONSOLE("[%s] Begin Time:%s ==>End Time:%s UseTime:%umsec [%p]\n", label_, start_time_.c_str(),
               tee_get_time_str(), used, context_);
}
