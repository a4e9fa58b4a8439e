/*
 * Keeps the process-wide transport limits in a static built on first use, with one relaxed atomic
 * per field, so SetTransportLimits and GetTransportLimits may run on any thread without a lock. A
 * Get racing a Set may return a mix of old and new fields. RaiseDescriptorLimit lifts the soft
 * open-file limit to the hard one.
 */
#include "net/transport_limits.h"

#include <sys/resource.h>

#include <atomic>

namespace {

// One atomic per field: the receive path reads them on every growing read, so a lock would
// sit on a hot path. A reader racing a change may see old and new fields mixed, which is
// harmless for independent limits.
struct AtomicLimits {
  // Each field starts at what a default-constructed TransportLimits holds, so a Get before any Set
  // returns those defaults.
  std::atomic<uint64_t> partialFrameBudget{TransportLimits{}.partialFrameBudget};
  std::atomic<uint32_t> maxAcceptedConnections{TransportLimits{}.maxAcceptedConnections};
  std::atomic<uint32_t> headDeadlineMs{TransportLimits{}.headDeadlineMs};
  std::atomic<uint32_t> frameDeadlineMs{TransportLimits{}.frameDeadlineMs};
  std::atomic<uint32_t> reservedDescriptors{TransportLimits{}.reservedDescriptors};
};

AtomicLimits& Limits() {
  // A function-local static is initialised once, on first call, even when several threads call at
  // the same time.
  static AtomicLimits value;
  return value;
}

}  // namespace

void SetTransportLimits(const TransportLimits& limits) {
  AtomicLimits& l = Limits();
  l.partialFrameBudget.store(limits.partialFrameBudget, std::memory_order_relaxed);
  l.maxAcceptedConnections.store(limits.maxAcceptedConnections, std::memory_order_relaxed);
  l.headDeadlineMs.store(limits.headDeadlineMs, std::memory_order_relaxed);
  l.frameDeadlineMs.store(limits.frameDeadlineMs, std::memory_order_relaxed);
  l.reservedDescriptors.store(limits.reservedDescriptors, std::memory_order_relaxed);
}

TransportLimits GetTransportLimits() {
  const AtomicLimits& l = Limits();
  TransportLimits out;
  out.partialFrameBudget = l.partialFrameBudget.load(std::memory_order_relaxed);
  out.maxAcceptedConnections = l.maxAcceptedConnections.load(std::memory_order_relaxed);
  out.headDeadlineMs = l.headDeadlineMs.load(std::memory_order_relaxed);
  out.frameDeadlineMs = l.frameDeadlineMs.load(std::memory_order_relaxed);
  out.reservedDescriptors = l.reservedDescriptors.load(std::memory_order_relaxed);
  return out;
}

int RaiseDescriptorLimit(uint64_t* before, uint64_t* after) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  // An unlimited value reads as UINT64_MAX, the largest count.
  auto value = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); };
  if (before) *before = value(lim.rlim_cur);
  // `after` starts equal to `before`, so it is already right when the limit needs no raise, and
  // when setrlimit fails.
  if (after) *after = value(lim.rlim_cur);
  if (lim.rlim_cur == lim.rlim_max) return 0;
  rlimit raised = lim;
  // Only the soft limit moves, up to the hard one, which stays as it is.
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return -1;
  if (after) *after = value(raised.rlim_cur);
  return 0;
}
