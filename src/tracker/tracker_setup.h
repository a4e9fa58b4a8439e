#pragma once
// TrackerSetup: what the embedded tracker is started with. The XML configuration reader
// (or a test) fills it; the tracker only reads it.
//
// Threads: a value; the tracker keeps its own copy, unchanged after start.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/inet_addr.h"

// Two addresses of one server on two carriers ("DoubleIp"): a peer seen on one is entered
// under both, so joiners on either carrier find it.
struct AddressPair {
  uint32_t first = 0;   // host order
  uint32_t second = 0;  // host order
};

struct TrackerSetup {
  static constexpr uint16_t kDefaultKeepAliveSec = 30;

  // Seconds the registration answer tells a peer to wait between keep-alives.
  uint16_t keepAliveSec = kDefaultKeepAliveSec;
  std::vector<AddressPair> doubleIps;
  // Trackers this tracker registers with (round robin); none: it registers nowhere.
  std::vector<CInetAddr> upstream;
  // The kind this node registers upstream as, and enters its own shares under.
  uint16_t clientType = 0;
  // Credentials of the HTTP pages; both empty: no credentials asked.
  std::string userName;
  std::string password;
};
