/*
 * Decides whether an IPv4 address is loopback or a private address inside one of this machine's
 * interface subnets, caching the interface list and rereading it once older than kLanRefreshMs.
 */
#include "runtime/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <mutex>

#include "runtime/tee_clock.h"

namespace tovrek {

namespace {

bool IsPrivate(uint32_t ip) {
  // 172.16/12 and 100.64/10 are matched by comparing the top 12 and 10 bits of the address with
  // those of the range's base.
  return (ip >> 24) == 10 || (ip >> 20) == (0xAC100000u >> 20) || (ip >> 16) == 0xC0A8 ||
         (ip >> 22) == (0x64400000u >> 22) || (ip >> 16) == 0xA9FE;
}

std::vector<LanSubnet> ReadSubnets() {
  std::vector<LanSubnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out.push_back(LanSubnet{ip & mask, mask});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool IsLanAddress(uint32_t ip, const std::vector<LanSubnet>& subnets) {
  if ((ip >> 24) == 127) return true;
  if (!IsPrivate(ip)) return false;
  for (const LanSubnet& s : subnets) {
    // A zero mask would match every address, so such entries are skipped.
    if (s.mask != 0 && (ip & s.mask) == s.net) return true;
  }
  return false;
}

bool IsOnOwnNetwork(uint32_t ip) {
  if ((ip >> 24) == 127) return true;
  if (!IsPrivate(ip)) return false;
  static std::mutex mutex;
  static std::vector<LanSubnet> subnets;
  static uint32_t readAt = 0;
  static bool read = false;
  std::vector<LanSubnet> copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t now = tee_get_tick_count();
    // Unsigned subtraction keeps the age right across tick-count wraparound.
    if (!read || now - readAt > kLanRefreshMs) {
      subnets = ReadSubnets();
      readAt = now;
      read = true;
    }
    copy = subnets;
  }
  return IsLanAddress(ip, copy);
}

}  // namespace tovrek
