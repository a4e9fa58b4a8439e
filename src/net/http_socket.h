#pragma once
// CHttpSocket: a TCP connection (or listener) carrying HTTP: requests to the node's HTTP
// port (the tracker's pages, seed downloads from other nodes) and the responses to the
// node's own GETs to name servers. Received bytes go to the owner's HTTP read hook, which
// parses the head once (ParseHead) and leaves the body in the input buffer.
//
// Threads and ownership: as CTcpSocket.

#include <atomic>
#include <deque>
#include <string>

#include "net/http_head.h"
#include "net/tcp_socket.h"

class CHttpSocket : public CTcpSocket {
 public:
  CHttpSocket(int fd, CTransmitter* transmitter, const CInetAddr& local, const CInetAddr& remote, uint16_t flags,
              int32_t ownerKey, bool listening);
  ~CHttpSocket() override;

  tovrek::Ref<CTcpSocket> CreateAccepted(int fd, CTransmitter* transmitter, const CInetAddr& remote,
                                         const CInetAddr& local, uint16_t flags) override;

  // Parses the head from the input buffer unless it is complete already: 1 complete, 0
  // waiting for more bytes, -1 not HTTP. A head asking to close marks the connection to
  // be shut after the reply.
  int ParseHead();
  const CHttpHead& Head() const { return m_Head; }
  // Forgets the head (and the request path it answered) for the next message on the
  // connection.
  void ResetHttpState();

  // Path of the oldest request this connection sent and has no response for, to match the
  // next response against ("" when none). Responses come in the order of the requests, and
  // a second GET queued before the first is answered must not take over its name.
  const std::string& RequestPath() const;
  // Records a request sent on this connection.
  void SetRequestPath(std::string path) { m_RequestPaths.push_back(std::move(path)); }

  static int32_t LiveCount();

 protected:
  int ConsumeInput() override;
  // A head has its own, shorter deadline; a body the one of a packet.
  uint32_t PendingDeadlineMs() const override;

 private:
  CHttpHead m_Head;
  std::deque<std::string> m_RequestPaths;
};
