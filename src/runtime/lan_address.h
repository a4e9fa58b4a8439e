#pragma once
// Whether an IPv4 address lies on this machine's own network: loopback, or a private
// address inside the subnet of one of the machine's interfaces. A café's machines share
// one switched LAN whose rate is far above any internet link, so partners found there are
// given that rate; everyone else keeps what the client type says.
//
// Threads: any. The interface list is read once and again after kRefreshMs (an address
// moved by DHCP is seen within that time), under a lock held only while it is copied.

#include <cstdint>
#include <vector>

namespace tovrek {

struct LanSubnet {
  uint32_t net = 0;   // host order, already masked
  uint32_t mask = 0;  // host order
};

// True for 127.0.0.0/8, and for an address in one of `subnets` that is itself private
// (10/8, 172.16/12, 192.168/16, 100.64/10 shared space, 169.254/16 link-local).
bool IsLanAddress(uint32_t ipHostOrder, const std::vector<LanSubnet>& subnets);

// The same against this machine's interfaces (read with getifaddrs, refreshed now and then).
bool IsOnOwnNetwork(uint32_t ipHostOrder);

inline constexpr uint32_t kLanRefreshMs = 30000;

}  // namespace tovrek
