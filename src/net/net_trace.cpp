/*
 * Keeps one process-wide set of switches in a function-local static, created on first use; the
 * accessors return its fields.
 */
#include "net/net_trace.h"

namespace tovrek::net {

NetTraceSwitches& DefaultNetTraceSwitches() {
  static NetTraceSwitches switches;
  return switches;
}

std::atomic<uint32_t>& SendTraceSetting() { return DefaultNetTraceSwitches().send; }

std::atomic<uint32_t>& RecvTraceSetting() { return DefaultNetTraceSwitches().recv; }

}  // namespace tovrek::net
