#include "net/transport_limits.h"

#include "runtime/thread_annotations.h"

namespace {

tovrek::Mutex& LimitsMutex() {
  static tovrek::Mutex m;
  return m;
}

TransportLimits& LimitsValue() {
  static TransportLimits value;
  return value;
}

}  // namespace

void SetTransportLimits(const TransportLimits& limits) {
  tovrek::MutexLock lock(&LimitsMutex());
  LimitsValue() = limits;
}

TransportLimits GetTransportLimits() {
  tovrek::MutexLock lock(&LimitsMutex());
  return LimitsValue();
}
