#pragma once
// CPeerBase: root of every peer object (the client node, swarm members and partners, the
// tracker's node records). It bundles the peer's CGuid with its four ports and has a
// 24-byte wire form used inside packets: identifier, public TCP, public UDP, private TCP,
// private UDP port (the two public ports first, unlike the field order).
//
// Threads: no locking of its own; each owner confines or guards it. Ownership: plain
// object, owned by whoever holds it (packet bodies own their records).

#include <cstdint>
#include <string>

#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"
#include "node/guid.h"

class CPeerBase {
 public:
  CPeerBase() = default;
  CPeerBase(const CGuid& guid, uint16_t pubTcpPort, uint16_t pubUdpPort, uint16_t priTcpPort, uint16_t priUdpPort);
  virtual ~CPeerBase() = default;
  // Copies the identity and the four ports.
  CPeerBase(const CPeerBase& o) { CopyPeer(o); }
  CPeerBase& operator=(const CPeerBase& o) {
    CopyPeer(o);
    return *this;
  }
  void CopyPeer(const CPeerBase& o);

  // Appends the 24-byte record; 0, or -1 when the buffer refuses (nothing appended).
  virtual int ToBuffer(RingBuffer& buf) const;
  // -1 when fewer than 24 bytes of room are left.
  virtual int ToBuffer(CBufferBase& buf) const;
  // -1 (nothing consumed) when fewer than 24 bytes are readable.
  virtual int FromBuffer(CBufferBase& buf);

  const CGuid& GetGuid() const { return m_Guid; }
  void SetGuid(const CGuid& guid) { m_Guid = guid; }
  std::string PublicIpText() const;
  std::string PrivateIpText() const;

  uint16_t GetPubTcpPort() const { return m_nPubTcpPort; }
  uint16_t GetPriTcpPort() const { return m_nPriTcpPort; }
  uint16_t GetPubUdpPort() const { return m_nPubUdpPort; }
  uint16_t GetPriUdpPort() const { return m_nPriUdpPort; }
  void SetPubUdpPort(uint16_t port) { m_nPubUdpPort = port; }
  void SetPriTcpPort(uint16_t port) { m_nPriTcpPort = port; }
  void SetPriUdpPort(uint16_t port) { m_nPriUdpPort = port; }

 protected:
  CGuid m_Guid;
  uint32_t m_nReserved1 = 0;
  uint32_t m_nReserved2 = 0;
  uint16_t m_nPubTcpPort = 0;
  uint16_t m_nPriTcpPort = 0;
  uint16_t m_nPubUdpPort = 0;
  uint16_t m_nPriUdpPort = 0;
};
