#include "net/transport_limits.h"

#include <atomic>

namespace {

// One atomic per field: the receive path reads them on every growing read, so a lock would
// sit on a hot path. A reader racing a change may see old and new fields mixed, which is
// harmless for independent limits.
struct AtomicLimits {
  std::atomic<uint64_t> partialFrameBudget{TransportLimits{}.partialFrameBudget};
  std::atomic<uint32_t> maxAcceptedConnections{TransportLimits{}.maxAcceptedConnections};
  std::atomic<uint32_t> headDeadlineMs{TransportLimits{}.headDeadlineMs};
  std::atomic<uint32_t> frameDeadlineMs{TransportLimits{}.frameDeadlineMs};
  std::atomic<uint32_t> reservedDescriptors{TransportLimits{}.reservedDescriptors};
};

AtomicLimits& Limits() {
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
