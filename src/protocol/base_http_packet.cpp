/*
 * Serialises an outgoing seed GET into its request head in a RingBuffer, refusing any field that
 * could break a header line; the framed header fields are set to zero because this ToBuffer never
 * writes them.
 */
#include "protocol/base_http_packet.h"

#include <utility>

namespace {

// The length of 3 keeps the NUL in the search set; a plain literal would end the set before it.
bool SafeHeaderText(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

}  // namespace

CBaseHttpPacket::CBaseHttpPacket(std::string path, std::string host, std::string userAgent, bool keepAlive)
    : CPacketBase(0, 0, 0, 0),
      m_strPath(std::move(path)),
      m_strHost(std::move(host)),
      m_strUserAgent(std::move(userAgent)),
      m_bKeepAlive(keepAlive) {}

int CBaseHttpPacket::ToBuffer(RingBuffer& buf) const {
  if (!SafeHeaderText(m_strPath) || !SafeHeaderText(m_strHost) || !SafeHeaderText(m_strUserAgent)) return -1;
  int n = buf.AddPrintf("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: %s\r\nUser-Agent: %s\r\n\r\n", m_strPath.c_str(),
                        m_strHost.c_str(), m_bKeepAlive ? "keep-alive" : "close", m_strUserAgent.c_str());
  return n < 0 ? -1 : 0;
}
