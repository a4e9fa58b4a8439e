#pragma once
// CBaseHttpPacket: an outgoing HTTP GET (the seed request to a name server) that travels
// through the same transport queue as framed packets. Its ToBuffer writes the request head
// instead of a packet header; its other operations are those of CPacketBase.
//
// Threads and ownership: as CPacketBase.

#include <string>

#include "protocol/packet_base.h"

class CBaseHttpPacket : public CPacketBase {
 public:
  CBaseHttpPacket(std::string path, std::string host, std::string userAgent, bool keepAlive);

  // Appends "GET <path> HTTP/1.1" with Host, Connection and User-Agent lines and the blank
  // line. -1 (nothing appended) when a field holds a CR, LF or NUL, which would let a host
  // name or path taken from a task URL add lines of its own to the request.
  int ToBuffer(RingBuffer& buf) const override;
  using CPacketBase::ToBuffer;

  const std::string& Path() const { return m_strPath; }
  const std::string& Host() const { return m_strHost; }

 private:
  std::string m_strPath;
  std::string m_strHost;
  std::string m_strUserAgent;
  bool m_bKeepAlive;
};
