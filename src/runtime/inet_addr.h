#pragma once
// CInetAddr: an IPv4 endpoint (address, port, and whether it denotes a TCP peer), copied by
// value and used as a map key. Its first 16 bytes are a sockaddr_in, so it goes to the
// socket calls as it is.
//
// Threads: a value type; no sharing rules of its own.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

class CInetAddr {
 public:
  CInetAddr() : CInetAddr(0u, 0) {}
  // Construction clears the TCP mark; Set keeps it.
  // A dotted address is taken as is, anything else is resolved (first IPv4 address); an
  // absent or unresolvable name gives 0.0.0.0. Never fails. Resolving blocks, so names are
  // given from configuration, not on a hot path.
  CInetAddr(const char* host, uint16_t port) { Set(host, port); }
  // Address as a host-order number.
  CInetAddr(uint32_t ip, uint16_t port) { Set(ip, port); }

  void Set(const char* host, uint16_t port);
  void Set(uint32_t ip, uint16_t port);
  void SetTcp() { m_bTcp = 1; }
  bool IsTcp() const { return m_bTcp != 0; }

  uint32_t GetIp() const { return ntohl(m_Addr.sin_addr.s_addr); }  // host order
  uint16_t GetPort() const { return ntohs(m_Addr.sin_port); }        // host order
  std::string IpText() const;
  // "a.b.c.d:port", for logs.
  std::string ToString() const;
  // A non-zero address; checked before a server address is adopted.
  bool IsValid() const { return m_Addr.sin_addr.s_addr != 0; }

  const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&m_Addr); }
  sockaddr* SockAddr() { return reinterpret_cast<sockaddr*>(&m_Addr); }
  static constexpr socklen_t SockAddrLen() { return sizeof(sockaddr_in); }

  // By address, then port, then UDP before TCP.
  bool operator<(const CInetAddr& o) const;
  bool operator==(const CInetAddr& o) const {
    return m_Addr.sin_addr.s_addr == o.m_Addr.sin_addr.s_addr && m_Addr.sin_port == o.m_Addr.sin_port &&
           m_bTcp == o.m_bTcp;
  }
  bool operator!=(const CInetAddr& o) const { return !(*this == o); }

 private:
  sockaddr_in m_Addr;
  uint8_t m_bTcp = 0;
};

// Dotted text of a host-order IPv4 address.
std::string IpToText(uint32_t ip);
