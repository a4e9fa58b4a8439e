// TNetCopy: the TCP connection to the source (connect, seed fetch, block answers, progress
// reports) and the UDP repair request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buffer/ring_buffer.h"
#include "lansync/net_copy_impl.h"
#include "protocol/packet_header.h"
#include "protocol/seed_packets.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_format.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_sha1.h"

namespace {

// Initial size of m_Recv on each connect, and the SO_RCVBUF the one-writer receiver asks for;
// FillTo grows m_Recv beyond it when a single answer needs more.
constexpr int kRecvBufBytes = 262144;
// Smallest read a non-exact FillTo asks for, so a header read also takes whatever data follows it
// in the same recv, as far as the buffer has room.
constexpr size_t kRecvChunk = 32768;
// Wait limits in milliseconds for FillTo and RecvInto; both count them as idle one-second polls,
// and the clock is checked only after an idle second.
constexpr uint32_t kHeaderWaitMs = 60000;
constexpr uint32_t kBodyWaitMs = 30000;
constexpr uint32_t kSeedWaitMs = 30000;
// A non-blocking connect gets one poll of at most this long; no answer in that time becomes
// ETIMEDOUT.
constexpr uint32_t kConnectWaitMs = 1000;
// A seed answer larger than the largest seed file is refused before it is buffered.
constexpr uint32_t kMaxSeedAnswer = 64u << 20;

// Encodes a packet through a ring buffer into a string; false when ToBuffer reports non-zero, in
// which case out is not touched.
bool ToBytes(const CPacketBase& packet, std::string* out) {
  auto buf = tovrek::MakeRef<RingBuffer>();
  if (packet.ToBuffer(*buf) != 0) return false;
  out->assign(reinterpret_cast<const char*>(buf->Data()), buf->Length());
  return true;
}

}  // namespace

// Returns true without binding when there is no lock IP or it does not parse, leaving the source
// address to the kernel; only a failed bind returns false.
bool TNetCopy::Impl::BindLocal(int s) {
  if (m_strLocalIp.empty()) return true;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, m_strLocalIp.c_str(), &local.sin_addr) != 1) return true;
  return ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// Returns 0 or kErrAddress, kErrConnect or kErrCancelled, each failure also passed to Fail; on
// success the socket is blocking and the receive buffer is empty.
int TNetCopy::Impl::ConnectToServer() {
  in_addr ip{};
  if (inet_pton(AF_INET, m_strSrcIp.c_str(), &ip) != 1) {
    Fail(kErrAddress, "IP:(%s) convert error!", m_strSrcIp.c_str());
    return kErrAddress;
  }
  // A socket left from an earlier call is closed before a new one is made, so m_nSocket never
  // holds two connections' worth of state.
  CloseSocket();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && !BindLocal(s)) {
    ::close(s);
    s = -1;
  }
  if (s < 0) {
    Fail(kErrConnect, "can not connected to (%s:%d), error code:%d", m_strSrcIp.c_str(), m_nSrcPort, errno);
    return kErrConnect;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_nSrcPort);
  to.sin_addr = ip;
  // Non-blocking only for the connect, so poll can bound its wait; the original flags come back
  // after success.
  const int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  // An immediate success leaves err at 0; EINPROGRESS waits for writability, and SO_ERROR then
  // gives the connect's own result (0 when it worked); any other errno fails at once.
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      const int r = ::poll(&p, 1, kConnectWaitMs);
      socklen_t len = sizeof err;
      if (r <= 0) {
        err = r == 0 ? ETIMEDOUT : errno;
      } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(s);
    Fail(kErrConnect, "can not connected to (%s:%d), error code:%d", m_strSrcIp.c_str(), m_nSrcPort, err);
    Log("TNetCopy-[ConnectToServer]ConnectToServer:::%s:%d--[%s]\n", m_strSrcIp.c_str(), m_nSrcPort,
        m_strText.c_str());
    return kErrConnect;
  }
  ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  // The one-writer receiver keeps its fixed 256 KiB. The pipelined one leaves the size to
  // the kernel: a size set by hand turns off its tuning, which grows the buffer to what the
  // stream needs (megabytes on a fast link), so each receive takes more and the sender
  // stalls less.
  int size = kRecvBufBytes;
  // A refused buffer size is only logged; the connection goes on with the kernel's size.
  if (!m_bPipeline && ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    Log("TNetCopy-[ConnectToServer]SetSocketOpt :tee_setsockopt R:err\n");
  }
  {
    // Published under the mutex so Abort, on another thread, shuts down only a socket that stays
    // open meanwhile.
    tovrek::MutexLock lock(&m_SocketMutex);
    m_nSocket = s;
  }
  // An Abort that ran before the socket was published had nothing to shut down; this check catches
  // it so the copy does not block on a socket nobody will wake.
  if (m_bAbort.load()) {
    CloseSocket();
    Fail(kErrCancelled, "Copy stopped by the node");
    return kErrCancelled;
  }
  // Head and tail reset so no bytes of an earlier connection are read as part of this one.
  m_Recv.resize(kRecvBufBytes);
  m_RecvHead = m_RecvTail = 0;
  return 0;
}

// Leaves m_nSocket at -1, so a second call does nothing.
void TNetCopy::Impl::CloseSocket() {
  tovrek::MutexLock lock(&m_SocketMutex);
  if (m_nSocket >= 0) ::close(m_nSocket);
  m_nSocket = -1;
}

// The flag is set before the lock so a ConnectToServer that publishes its socket afterwards still
// sees it; shutdown, not close, keeps the descriptor valid for the copy thread, which closes it
// itself.
void TNetCopy::Impl::Abort() {
  m_bAbort.store(true);
  tovrek::MutexLock lock(&m_SocketMutex);
  // Wakes a receive that waits for the source; the copy then ends at its next check.
  if (m_nSocket >= 0) ::shutdown(m_nSocket, SHUT_RDWR);
}

// Loops over partial sends and retries EINTR; a zero or failed send gives -1. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
int TNetCopy::Impl::SendAll(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::send(m_nSocket, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Consumes at most what is buffered; when nothing is left both ends go to 0 so the next fill
// starts at the front. Example: head 10, tail 30, Drain(50) gives head 30, then both 0.
void TNetCopy::Impl::Drain(size_t n) {
  m_RecvHead += std::min(n, Buffered());
  if (m_RecvHead == m_RecvTail) m_RecvHead = m_RecvTail = 0;
}

// Returns kErrSocket without a socket or on a poll or recv error, kErrShort when the source closed
// or the wait ran out before want bytes arrived.
int TNetCopy::Impl::FillTo(size_t want, uint32_t timeoutMs) {
  if (m_nSocket < 0) return kErrSocket;
  if (Buffered() >= want) return 0;
  // Room for the whole of what is wanted, moved to the front of the buffer.
  if (m_RecvHead > 0) {
    std::memmove(m_Recv.data(), m_Recv.data() + m_RecvHead, Buffered());
    m_RecvTail -= m_RecvHead;
    m_RecvHead = 0;
  }
  if (m_Recv.size() < want) m_Recv.resize(want);
  const uint32_t start = tee_get_tick_count();
  // Waits of at most a second each; the count bounds the loop even if the clock stands.
  for (uint32_t waits = 0; Buffered() < want && waits <= timeoutMs / 1000; ) {
    pollfd p{m_nSocket, POLLIN, 0};
    const int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kErrSocket;
    if (r == 0) {
      ++waits;
      if (tee_get_tick_count() - start >= timeoutMs) break;
      continue;
    }
    // Exact reads take only the missing bytes, so none of the following block body lands in m_Recv
    // (RecvInto reads it into its own buffer); otherwise at least kRecvChunk, always capped by the
    // space left.
    const size_t room = std::min(m_Recv.size() - m_RecvTail,
                                 m_bExactReads ? want - Buffered() : std::max(kRecvChunk, want - Buffered()));
    const ssize_t n = ::recv(m_nSocket, m_Recv.data() + m_RecvTail, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kErrSocket;
    if (n == 0) break;  // the source closed: what is missing will not come
    m_RecvTail += static_cast<size_t>(n);
  }
  return Buffered() >= want ? 0 : kErrShort;
}

// Uses its own connection: connect, send the seed request, read the header, check the length, read
// the whole answer; the socket is closed on every path out.
int TNetCopy::Impl::NetGetSeedFile(std::string* seed) {
  int rc = ConnectToServer();
  if (rc != 0) {
    Log("TNetCopy-[NetGetSeedFile]Get seed file---------ConnectToServer err!\n");
    return rc;
  }
  CSeedPacketReq req(m_nGameId, m_GameHash, STORAGE_REQUEST_SEED);
  req.nTaskId = tovrek::wire::kTaskGame;
  std::string bytes;
  if (!ToBytes(req, &bytes)) {
    Fail(kErrMemory, "Not enough memory for write date to SendBuf!");
    CloseSocket();
    return kErrMemory;
  }
  if (SendAll(bytes.data(), bytes.size()) != 0) {
    Fail(kErrSocket, "Send data to (%s:%d) error, code:%d", m_strSrcIp.c_str(), m_nSrcPort, errno);
    CloseSocket();
    return kErrSocket;
  }
  rc = FillTo(tovrek::wire::kHeaderLen, kSeedWaitMs);
  if (rc != 0) {
    Fail(rc, rc == kErrShort ? "Recv seed data from [revLen=%u,wantLen=%u](%s:%d) error"
                             : "Recv packetbase data from [%u/%u](%s:%d) socket error",
         static_cast<unsigned>(Buffered()), tovrek::wire::kHeaderLen, m_strSrcIp.c_str(), m_nSrcPort);
    CloseSocket();
    return rc;
  }
  PacketHeader head;
  PacketHeader::Peek(RecvData(), Buffered(), &head);
  // The answer must hold the header plus a 32-byte prefix; the upper bound stops a length word
  // from making FillTo grow the buffer past 64 MiB.
  if (head.nLength < tovrek::wire::kHeaderLen + 32 || head.nLength > kMaxSeedAnswer) {
    Fail(kErrSeedShort, "Recv Seed data from (%s:%d) error", m_strSrcIp.c_str(), m_nSrcPort);
    CloseSocket();
    return kErrSeedShort;
  }
  rc = FillTo(head.nLength, kSeedWaitMs);
  if (rc != 0) {
    // A short read maps to kErrSeedShort, anything else to kErrSocket.
    Fail(rc == kErrShort ? kErrSeedShort : kErrSocket, "Recv Seed data from (%s:%d) error", m_strSrcIp.c_str(),
         m_nSrcPort);
    CloseSocket();
    return m_nCode;
  }
  const uint8_t* body = RecvData() + tovrek::wire::kHeaderLen;
  // First word of the prefix, big-endian; non-zero means the source has no seed.
  const uint32_t first = (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) | body[3];
  if (first != 0) {
    Fail(kErrNoSeed, "Seed not exists! from (%s:%d)", m_strSrcIp.c_str(), m_nSrcPort);
    CloseSocket();
    return kErrNoSeed;
  }
  // The seed is everything after the 32-byte prefix: nLength of kHeaderLen + 32 + 1000 gives 1000
  // bytes.
  seed->assign(reinterpret_cast<const char*>(body + 32), head.nLength - tovrek::wire::kHeaderLen - 32);
  Drain(head.nLength);
  CloseSocket();
  return 0;
}

// Checks type, index below the block count, room for the 4-byte length word and data no longer
// than the seed's block; the data length comes from the header's nLength, not the length word. On
// success header and length word are drained and the body follows.
int TNetCopy::Impl::NetGetBlockHead(uint32_t* index, uint32_t* len) {
  *index = 0;
  *len = 0;
  int rc = FillTo(tovrek::wire::kHeaderLen, kHeaderWaitMs);
  if (rc != 0) {
    Fail(rc, rc == kErrShort ? "Recv block data from [revLen=%u,wantLen=%u](%s:%d) error"
                             : "Recv packetbase data from [%u/%u](%s:%d) socket error",
         static_cast<unsigned>(Buffered()), tovrek::wire::kHeaderLen, m_strSrcIp.c_str(), m_nSrcPort);
    return rc;
  }
  PacketHeader head;
  PacketHeader::Peek(RecvData(), Buffered(), &head);
  if (head.nType != MESSAGE_BLOCK_DATA) {
    Fail(kErrNotRequested, "__No This Block[%u] Or Server Read Block Error!", head.nParam2);
    return kErrNotRequested;
  }
  *index = head.nParam2;
  // index is set before this check, so the caller sees the offending index even on failure.
  if (head.nParam2 >= m_pSeed->GetBlockCount()) {
    Fail(kErrNotRequested, "__Recv Block Index [%u] Out of Array!", head.nParam2);
    return kErrNotRequested;
  }
  if (head.nLength < tovrek::wire::kHeaderLen + 4) {
    Fail(kErrNotRequested, "__Recv Block[%u] with a length of %u", head.nParam2, head.nLength);
    return kErrNotRequested;
  }
  // Example: nLength = kHeaderLen + 4 + 65536 gives dataLen 65536.
  const uint32_t dataLen = head.nLength - tovrek::wire::kHeaderLen - 4;
  // Nothing longer than the seed's block can match its hash; refusing it here keeps a
  // lying length from making us buffer gigabytes.
  if (dataLen > m_pSeed->GetBlockLen(head.nParam2)) {
    Fail(kErrNotRequested, "__Recv Block[%u] of %u bytes, longer than the block", head.nParam2, dataLen);
    return kErrNotRequested;
  }
  // The header is buffered already; this waits for the length word behind it.
  rc = FillTo(tovrek::wire::kHeaderLen + 4, kBodyWaitMs);
  if (rc != 0) {
    Fail(rc, "Recv block data from [revLen=%u,wantLen=%u](%s:%d) error", static_cast<unsigned>(Buffered()),
         head.nLength, m_strSrcIp.c_str(), m_nSrcPort);
    return rc;
  }
  Drain(tovrek::wire::kHeaderLen + 4);
  // A zero-length answer is accepted and returned with len 0.
  if (dataLen == 0) Log("TNetCopy-[NetGetBlockData]no block need update BlockSize:%d\n", 0);
  *len = dataLen;
  return 0;
}

// Copies buffered bytes first, then reads the socket straight into dst. Returns kErrSocket on a
// recv error and kErrShort when the peer closed, poll failed or the wait ran out.
int TNetCopy::Impl::RecvInto(uint8_t* dst, size_t len, uint32_t timeoutMs) {
  const size_t have = std::min(len, Buffered());
  std::memcpy(dst, RecvData(), have);
  Drain(have);
  size_t done = have;
  const uint32_t start = tee_get_tick_count();
  // Data that is already there is taken at once; the wait (a second at a time, so the
  // count bounds the loop even if the clock stands) only when there is none.
  for (uint32_t waits = 0; done < len && waits <= timeoutMs / 1000;) {
    const ssize_t n = ::recv(m_nSocket, dst + done, len - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(kErrSocket, "Recv block data from (%s:%d) socket error, code:%d", m_strSrcIp.c_str(), m_nSrcPort, errno);
      return kErrSocket;
    }
    pollfd p{m_nSocket, POLLIN, 0};
    const int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    // A poll error ends the loop and is reported as short, not as a socket error.
    if (r < 0) break;
    if (r == 0) {
      ++waits;
      if (tee_get_tick_count() - start >= timeoutMs) break;
    }
  }
  if (done == len) return 0;
  Fail(kErrShort, "Recv block data from [revLen=%u,wantLen=%u](%s:%d) error", static_cast<unsigned>(done),
       static_cast<unsigned>(len), m_strSrcIp.c_str(), m_nSrcPort);
  return kErrShort;
}

// The TCP connection is closed before the UDP repair request goes out, and the owner is marked as
// having rejected a block.
void TNetCopy::Impl::RejectBlock(uint32_t index) {
  CloseSocket();
  NetSendBlockError();
  m_Owner.m_bBlockRejected = true;
  Fail(kErrBlockHash, "Recv Block Hash is Different to Seed Block Hash! In Block[%u]", index);
}

// One-writer path: the whole body is buffered in m_Recv, hashed there and compared with the seed's
// hash. On success it is not drained; it stays at RecvData() for the caller.
int TNetCopy::Impl::NetGetBlockData(uint32_t* index, uint32_t* len) {
  uint32_t dataLen = 0;
  int rc = NetGetBlockHead(index, &dataLen);
  // A zero-length block skips the body read and the hash check.
  if (rc != 0 || dataLen == 0) return rc;
  rc = FillTo(dataLen, kBodyWaitMs);
  if (rc != 0) {
    Fail(rc, "Recv block data from [revLen=%u,wantLen=%u](%s:%d) error", static_cast<unsigned>(Buffered()),
         dataLen, m_strSrcIp.c_str(), m_nSrcPort);
    return rc;
  }
  uint8_t digest[20];
  if (!tee_sha1(RecvData(), dataLen, digest)) {
    Fail(kErrHash, "Calc Block Hash Fail! In Block[%u]", *index);
    return kErrHash;
  }
  if (std::memcmp(digest, m_pSeed->BlockHashes()[*index].data(), 20) != 0) {
    RejectBlock(*index);
    return kErrBlockHash;
  }
  *len = dataLen;
  return 0;
}

// kErrSocket without a socket or on a failed send, kErrMemory when encoding fails.
int TNetCopy::Impl::NetReportSpeed(uint64_t total, uint64_t finished) {
  if (m_nSocket < 0) return kErrSocket;
  CSyncToSpeedPacket packet(finished, total);
  packet.nParam1 = m_nGameId;
  packet.nParam2 = static_cast<uint32_t>(m_nKey);
  std::string bytes;
  if (!ToBytes(packet, &bytes)) return kErrMemory;
  Log("TNetCopy-[NetReportSpeed]finished:%llu--total:%llu\r\n", static_cast<unsigned long long>(finished),
      static_cast<unsigned long long>(total));
  return SendAll(bytes.data(), bytes.size()) == 0 ? 0 : kErrSocket;
}

// Sends a header-only repair request over a separate UDP socket; every failure is only logged or
// silent, and nothing is returned.
void TNetCopy::Impl::NetSendBlockError() {
  in_addr ip{};
  if (inet_pton(AF_INET, m_strSrcIp.c_str(), &ip) != 1) {
    Log("TNetCopy-[NetSendBlockError]IP:(%s) convert error!\n", m_strSrcIp.c_str());
    return;
  }
  CPacketBase packet(tovrek::wire::kHeaderLen, tovrek::wire::kDefaultClientType, MESSAGE_REPAIR_REQUEST,
                     tovrek::wire::kTaskGame, m_GameHash);
  packet.nParam1 = m_nGameId;
  packet.nParam2 = static_cast<uint32_t>(m_nKey);
  uint8_t bytes[tovrek::wire::kHeaderLen];
  packet.Encode(bytes);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  BindLocal(s);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The source's UDP port is its TCP port less 10; there is no other way to learn it.
  to.sin_port = htons(static_cast<uint16_t>(m_nSrcPort - 10));
  to.sin_addr = ip;
  const ssize_t n = ::sendto(s, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Reports success only when the whole header-length datagram was sent.
  Log(n == static_cast<ssize_t>(sizeof bytes) ? "TNetCopy-[NetSendBlockError]Host:%s:%d Socket NetSendBlockError Succ\n"
                                              : "TNetCopy-[NetSendBlockError]Host:%s:%d Socket Error\n",
      m_strSrcIp.c_str(), m_nSrcPort - 10);
  ::close(s);
}
