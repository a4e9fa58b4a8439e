#include "net/net_trace.h"

namespace tovrek::net {

std::atomic<uint32_t>& SendTraceSetting() {
  static std::atomic<uint32_t> value{0};
  return value;
}

std::atomic<uint32_t>& RecvTraceSetting() {
  static std::atomic<uint32_t> value{0};
  return value;
}

}  // namespace tovrek::net
