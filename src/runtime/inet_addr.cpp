/*
 * Converts between host text, host-order numbers and the stored sockaddr_in, and compares
 * endpoints so they can key ordered maps.
 */
#include "runtime/inet_addr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <tuple>

#include "runtime/tee_socket.h"

std::string IpToText(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

void CInetAddr::Set(uint32_t ip, uint16_t port) {
  std::memset(&m_Addr, 0, sizeof m_Addr);
  m_Addr.sin_family = AF_INET;
  m_Addr.sin_port = htons(port);
  m_Addr.sin_addr.s_addr = htonl(ip);
}

void CInetAddr::Set(const char* host, uint16_t port) {
  Set(0u, port);
  if (!host || !*host) return;
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    m_Addr.sin_addr = a;
    return;
  }
  uint32_t resolved = tee_hostGetByName(host);  // network order
  if (resolved != TEE_INADDR_NONE) m_Addr.sin_addr.s_addr = resolved;
}

std::string CInetAddr::IpText() const { return IpToText(GetIp()); }

std::string CInetAddr::ToString() const { return IpText() + ":" + std::to_string(GetPort()); }

bool CInetAddr::operator<(const CInetAddr& o) const {
  return std::make_tuple(GetIp(), GetPort(), m_bTcp) < std::make_tuple(o.GetIp(), o.GetPort(), o.m_bTcp);
}
