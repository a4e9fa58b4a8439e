/*
 * Sends sync-to and deploy orders to another node, and runs the block senders that answer a
 * target's MESSAGE_BLOCK_REQUEST_ALL. An order is built from the share found through the injected
 * lookups (for sync-to, also from the seed file read from the share's folder), serialised, and
 * written over a connection of its own that is closed right after; each outcome reaches the host
 * through MyCallBackFunction, with a 4-byte big-endian code on failure. A block request is checked
 * against the shared seed and the sender cap, then handed to a CFastSyncThread that takes over the
 * socket. The sender list under m_SendersMutex is reaped on each new request and emptied by
 * StopSenders, after which no sender starts; the senders call back through DispatchReceived and
 * NeedFix.
 */
#include "lansync/sync_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "content/seed_format.h"
#include "node/client_peer.h"
#include "node/node_settings.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "protocol/sync_packets.h"
#include "protocol/wire_format.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_byte_order.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_socket.h"
#include "tovrek/tovrek.h"

namespace {

// Passed as the protocol argument of DispatchPacket for packets that arrive on a sender's
// connection.
constexpr int kProtoTcp = 0;
// An order is a seed and a path: a target that accepts and then stops reading must not
// hold the host's thread for ever.
constexpr int kOrderWriteTimeoutSec = 10;
// Matches the most path bytes a target accepts.
constexpr size_t kMaxOrderPathBytes = 255;
// A seed file larger than any packet can carry is not a seed.
constexpr uint64_t kMaxSeedBytes = tovrek::wire::kMaxTcpPacketLen - 1024;

// MSG_NOSIGNAL turns a peer that closed into an error return rather than a signal; a send timeout
// set on the socket also ends here as -1.
int WriteAll(int fd, const uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {  // bounded: each round sends at least one byte or returns
    const ssize_t n = ::send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The seed file of a shared game, read whole; null when missing, empty or unreadable.
tovrek::Ref<RingBuffer> ReadSeedFile(const std::string& dir) {
  const TeeFile fd = tee_safe_open(dir.c_str(), kSeedStateFile, 0);
  if (fd == TEE_INVALID_FILE) return nullptr;
  tovrek::Ref<RingBuffer> out;
  const uint64_t size = tee_file_get_fd_size(fd);
  // Empty and oversized files are refused before allocating, which also keeps the size within the
  // uint32_t given to Add.
  if (size != TEE_INVALID_SIZE && size > 0 && size <= kMaxSeedBytes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // A short read leaves the result null.
    if (tee_read_file_offset(fd, 0, bytes.data(), bytes.size()) == static_cast<int64_t>(size)) {
      out = tovrek::MakeRef<RingBuffer>();
      if (out->Add(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) out.reset();
    }
  }
  // Reached on every path after a successful open.
  tee_file_close(fd);
  return out;
}

// Big-endian, so code 3 becomes the bytes 00 00 00 03.
void PutCode(uint8_t out[4], uint32_t code) { tee_put_be32(out, code); }

}  // namespace

CSyncSource::CSyncSource(CClientPeer& node, SyncShareAccess shares) : m_Node(node), m_Shares(std::move(shares)) {}

CSyncSource::~CSyncSource() { StopSenders(kStopWaitMs); }

// The address placed in orders: a lock IP that parses wins, otherwise the local host address; 0
// when neither is known, which StartSyncGameTo treats as a failure.
uint32_t CSyncSource::OwnIp() const {
  if (!m_Node.LockIp().empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, m_Node.LockIp().c_str(), &a) == 1) return ntohl(a.s_addr);
  }
  return tee_get_local_host_addr();
}

uint32_t CSyncSource::BindIp() const {
  in_addr a{};
  // A lock IP that does not parse gives 0, leaving the choice of source address to the system.
  if (!m_Node.LockIp().empty() && inet_pton(AF_INET, m_Node.LockIp().c_str(), &a) == 1) return ntohl(a.s_addr);
  return 0;
}

int CSyncSource::ConnectToPeer(const char* ip, uint16_t port, uint32_t limitMs, uint32_t bindIp) {
  if (!ip) return -1;
  uint32_t addr = 0;  // host order
  in_addr a{};
  // Dotted text is tried first; a name lookup that returns 0 counts as failure.
  if (inet_pton(AF_INET, ip, &a) == 1) {
    addr = ntohl(a.s_addr);
  } else {
    addr = tee_hostGetByName(ip);
    if (addr == 0) {
      TEE_LOG(LOG_ERR, "SYNC", "IP:(%s) convert error! line:%d", ip, __LINE__);
      return -1;
    }
  }
  // Non-blocking so the connect below can be bounded by poll instead of the system's own connect
  // timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding before connect fixes the source address the target sees.
  if (bindIp != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(bindIp);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      TEE_LOG(LOG_ERR, "SYNC", "can not bind to own address for (%s:%d), error code:%d", ip, port, errno);
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    // Any error other than EINPROGRESS fails at once.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(limitMs));
      } while (n < 0 && errno == EINTR);  // bounded by signals, which are rare
      if (n == 1) {
        socklen_t len = sizeof err;
        // Once the socket is writable, SO_ERROR holds the connect outcome: 0 for success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else {
        // poll returning 0 means the limit passed, reported as ETIMEDOUT.
        err = n == 0 ? ETIMEDOUT : errno;
      }
    }
  }
  if (err != 0) {
    TEE_LOG(LOG_ERR, "SYNC", "can not connected to (%s:%d), error code:%d, line:%d", ip, port, err, __LINE__);
    ::close(fd);
    return -1;
  }
  // Back to blocking, so later writes wait, bounded only by any SO_SNDTIMEO the caller sets.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void CSyncSource::SyncSendResult(uint32_t code, uint32_t gameId, const char* ip, uint16_t port, const char* path,
                                 int32_t key) {
  uint8_t data[4];
  PutCode(data, code);
  TEE_LOG(LOG_ERR, "StartSyncGameTo", "CMD_GAME_SYNC_SEND_ERR [game=%u][ip=%s:%u][upPath:%s][err=%u][%d]", gameId,
          ip ? ip : "", port, path ? path : "", code, key);
  m_Node.MyCallBackFunction(CMD_GAME_SYNC_SEND_ERR, data, sizeof data, key);
}

// Checks run in order (arguments, share, seed file, path, own IP), then connect and write; each
// failure raises one CMD_GAME_SYNC_SEND_ERR with its code and returns -1.
int CSyncSource::StartSyncGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash,
                                 const char* path, uint32_t speedLimit, int32_t key) {
  if (!ip || !gameHash || !path) {
    SyncSendResult(kErrOther, gameId, ip, port, path, key);
    return -1;
  }
  TEE_TRACE(m_Node.SyncLog(), "-------------------ID:[%u]----to:(%s:%u)---\n", gameId, ip, port);
  SyncShare share;
  // An unset lookup is reported the same way as an unshared game.
  if (!m_Shares.find || !m_Shares.find(gameId, &share)) {
    SyncSendResult(kErrNotShared, gameId, ip, port, path, key);
    return -1;
  }
  tovrek::Ref<RingBuffer> seed = ReadSeedFile(share.dir);
  // The host then gets two callbacks: CMD_GAME_NEED_FIX carrying the game id, then the send error
  // with kErrSeed.
  if (!seed) {
    if (m_Shares.recordRepair) m_Shares.recordRepair(gameId);
    uint8_t data[4];
    PutCode(data, gameId);
    m_Node.MyCallBackFunction(CMD_GAME_NEED_FIX, data, sizeof data, key);
    TEE_TRACE(m_Node.SyncLog(), "SYNC GAME [%u] ERROR ,Game Seed Not Exist!\n", gameId);
    SyncSendResult(kErrSeed, gameId, ip, port, path, key);
    return -1;
  }
  const size_t pathLen = std::strlen(path);
  auto pathBuf = tovrek::MakeRef<RingBuffer>();
  const uint32_t own = OwnIp();
  // A target takes at most 255 path bytes and refuses a longer path: it would be another
  // folder once cut.
  if (pathLen == 0 || pathLen > kMaxOrderPathBytes ||
      pathBuf->Add(path, static_cast<uint32_t>(pathLen)) != 0 || own == 0) {
    SyncSendResult(kErrOther, gameId, ip, port, path, key);
    return -1;
  }
  const uint32_t seedLen = seed->Length();
  auto order = tovrek::MakeRef<CSyncToPacket>(own, m_Node.GetPriTcpPort(), gameId, seedLen, gameHash, seed,
                                              static_cast<uint32_t>(pathLen), pathBuf);
  // nParam2 carries the host's key; a negative key keeps its bits through the cast.
  order->nParam1 = speedLimit;
  order->nParam2 = static_cast<uint32_t>(key);

  // The order is built before connecting, so an unbuildable order never opens a connection.
  const int fd = ConnectToPeer(ip, port, kConnectLimitMs, BindIp());
  if (fd < 0) {
    SyncSendResult(kErrNoConnection, gameId, ip, port, path, key);
    return -1;
  }
  RingBuffer wire;
  int rc = order->ToBuffer(wire);
  if (rc == 0) {
    TEE_LOG(LOG_INFO, "SYNC", "-------------------GameID:[%u]---PSeedPktLen=%u,sendbuf=%u,----\n", gameId, seedLen,
            wire.Length());
    // Without this a target that stops reading would block the host's thread inside WriteAll.
    timeval tv{kOrderWriteTimeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    rc = WriteAll(fd, wire.Data(), wire.Length());
  }
  ::close(fd);
  // A serialisation failure and a failed write both end here as kErrOther.
  if (rc != 0) {
    SyncSendResult(kErrOther, gameId, ip, port, path, key);
    return -1;
  }
  TEE_LOG(LOG_NOTICE, "StartSyncGameTo", "CMD_GAME_SYNC_SEND_OK [game=%u][ip=%s:%u][upPath:%s][%d]", gameId, ip, port,
          path, key);
  // Only means the order was written; the target's own progress comes later as separate replies.
  m_Node.MyCallBackFunction(CMD_GAME_SYNC_SEND_OK, nullptr, 0, key);
  return 1;
}

// Returns 0 on success, unlike the 1 of StartSyncGameTo.
int CSyncSource::StartDeployGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash,
                                   const char* url, int32_t key) {
  auto fail = [&](uint32_t code) {
    uint8_t data[4];
    PutCode(data, code);
    TEE_LOG(LOG_ERR, "StartDeployGameTo", "CMD_GAME_DEPLOY_SEND_ERR [game=%u][ip=%s:%u][err=%u][%d]", gameId,
            ip ? ip : "", port, code, key);
    m_Node.MyCallBackFunction(CMD_GAME_DEPLOY_SEND_ERR, data, sizeof data, key);
    return -1;
  };
  if (!ip || !gameHash || !url) return fail(kErrOther);
  TEE_TRACE(m_Node.SyncLog(), "CClientPeer::StartDeployGameTo-------------------ID:[%u]----to:(%s:%u)---\n", gameId,
            ip, port);
  SyncShare share;
  if (!m_Shares.find || !m_Shares.find(gameId, &share)) return fail(kErrNotShared);
  auto request = tovrek::MakeRef<CDeployReqPacket>(gameHash, OwnIp(), m_Node.GetPriUdpPort());
  request->nParam1 = gameId;
  request->nParam2 = static_cast<uint32_t>(key);
  // A URL the packet refuses is reported as kErrSeed.
  if (request->SetData(url, static_cast<uint32_t>(std::strlen(url))) != 0) return fail(kErrSeed);

  // The target's reports come back to the node: it takes them only from machines it sent
  // a deploy to. Registered before the order leaves, so the first report is not lost.
  in_addr a{};
  // Resolved the same way as in ConnectToPeer; a lookup giving 0 registers no target, though the
  // order is still sent.
  uint32_t target = inet_pton(AF_INET, ip, &a) == 1 ? ntohl(a.s_addr) : tee_hostGetByName(ip);
  if (target != 0) m_Node.AddDeployTarget(target);

  const int fd = ConnectToPeer(ip, port, kConnectLimitMs, BindIp());
  if (fd < 0) return fail(kErrNoConnection);
  RingBuffer wire;
  // The connection is already open here, so it is closed before reporting.
  if (request->ToBuffer(wire) != 0) {
    ::close(fd);
    return fail(kErrSeed);
  }
  // The deploy order carries no seed, so 0 is logged as the seed length.
  TEE_LOG(LOG_INFO, "SYNC", "-------------------GameID:[%u]---PSeedPktLen=%u,sendbuf=%u,----\n", gameId, 0u,
          wire.Length());
  timeval tv{kOrderWriteTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int rc = WriteAll(fd, wire.Data(), wire.Length());
  ::close(fd);
  if (rc != 0) return fail(kErrOther);
  m_Node.MyCallBackFunction(CMD_GAME_DEPLOY_SEND_OK, nullptr, 0, key);
  return 0;
}

bool CSyncSource::ParseRanges(const uint8_t* body, uint32_t len, uint32_t pairs, std::vector<BlockRange>* out) {
  // The product is taken in 64 bits so a huge pair count cannot wrap to match len. pairs 0 with
  // len 0 succeeds with an empty list.
  if (!out || static_cast<uint64_t>(pairs) * 8 != len || (len && !body)) return false;
  out->clear();
  out->reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    BlockRange r;
    // Each pair is 8 bytes: two big-endian uint32 values. Example: 16 bytes giving 0,10 then 20,25
    // are the ranges [0,10) and [20,25).
    r.first = tee_get_be32(body + 8 * i);
    r.end = tee_get_be32(body + 8 * i + 4);
    if (r.first >= r.end) {
      TEE_CONSOLE("Process MESSAGE_BLOCK_REQUEST_ALL: Error Pair:[%u:%u)\n", r.first, r.end);
      return false;
    }
    out->push_back(r);
  }
  return true;
}

int CSyncSource::ProcessAllBlockRequest(tovrek::Ref<CBaseSocket> connection, const CPacketBase& request,
                                        const CInetAddr& from) {
  const auto* raw = dynamic_cast<const CRawDataPacket*>(&request);
  if (!connection || !connection->IsTcp() || !raw) return -1;
  const uint32_t gameId = raw->nParam1;
  const uint32_t pairs = raw->nParam2;
  std::vector<BlockRange> ranges;
  // Rejects a malformed body before the share lookup; ParseRanges checks the length again.
  if (static_cast<uint64_t>(pairs) * 8 != raw->Payload.size()) {
    TEE_TRACE(m_Node.SyncLog(), "Process MESSAGE_BLOCK_REQUEST_ALL:ReqLen Error GameId:%u Pair:%u But Len:%u\n",
              gameId, pairs, static_cast<unsigned>(raw->Payload.size()));
    return -1;
  }
  SyncShare share;
  if (!m_Shares.find || !m_Shares.find(gameId, &share)) {
    TEE_TRACE(m_Node.SyncLog(), "Process MESSAGE_BLOCK_REQUEST_ALL:No this Share Game:%u\n", gameId);
    TEE_CONSOLE("Process MESSAGE_BLOCK_REQUEST_ALL:No this Share Game:%u\n", gameId);
    return -1;
  }
  // A share without a loaded seed cannot tell which blocks exist, so it is refused.
  if (!share.seed) {
    TEE_TRACE(m_Node.SyncLog(), "Process MESSAGE_BLOCK_REQUEST_ALL:No this BuffMng Game:%u\n", gameId);
    TEE_CONSOLE("Process MESSAGE_BLOCK_REQUEST_ALL:No this BuffMng Game:%u\n", gameId);
    return -1;
  }
  TEE_TRACE(m_Node.SyncLog(), "MESSAGE_BLOCK_REQUEST_ALL:[ID=%u]PairCount:%u FROM %s:%u->", gameId, pairs,
            from.IpText().c_str(), from.GetPort());
  if (!ParseRanges(raw->Payload.data(), static_cast<uint32_t>(raw->Payload.size()), pairs, &ranges)) return -1;
  // A block the game does not have cannot be read; asking for one would only put a sound
  // game on the repair list and alarm the host.
  const uint32_t blocks = share.seed->GetBlockCount();
  for (const BlockRange& r : ranges) {
    // end is exclusive: with 100 blocks, [90,100) passes and [90,101) is refused.
    if (r.end > blocks) {
      TEE_CONSOLE("Process MESSAGE_BLOCK_REQUEST_ALL: Error Pair:[%u:%u) past %u blocks\n", r.first, r.end, blocks);
      return -1;
    }
  }
  // A request with zero pairs passes every check above and is refused here.
  if (ranges.empty()) return -1;

  // A transfer is a job with a cap: past it the request is refused by closing its
  // connection, which the target reports as a copy cut short, and may try again later.
  const size_t cap = MaxSenders();
  // Reaping first frees finished slots: with a cap of 4 and 4 listed senders, one of them done, 3
  // remain and the request is taken.
  if (ReapSenders() >= cap) {
    TEE_LOG(LOG_WARNING, "SYNC", "MESSAGE_BLOCK_REQUEST_ALL from %s:%u for game %u refused: %zu transfers run (MaxSenders)\n",
            from.IpText().c_str(), from.GetPort(), gameId, cap);
    m_nRefusedBusy.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  // The socket was the loop's and stays non-blocking: the sender polls before it writes.
  const int fd = connection->Handle();
  // Each positive global setting replaces the sender's default.
  FastSyncSettings settings;
  settings.sendBuf = g_server_so_send_buf > 0 ? static_cast<uint32_t>(g_server_so_send_buf) : settings.sendBuf;
  settings.ioCache = g_server_io_read_buf > 0 ? static_cast<uint32_t>(g_server_io_read_buf) : settings.ioCache;
  settings.sendPerOnce = g_server_so_send_per > 0 ? static_cast<uint32_t>(g_server_so_send_per) : settings.sendPerOnce;
  settings.trace = &m_Node.Context().traces.syncTo;
  const CInetAddr peer = connection->RemoteAddr();
  auto sender = std::make_unique<CFastSyncThread>(this, share.dir, share.seed, fd, std::move(connection), peer,
                                                  std::move(ranges), settings);
  sender->SetGameId(gameId);
  // Held across Start and the push, so StopSenders cannot take the list in between; a sender
  // refused here is freed on return and never started.
  tovrek::MutexLock lock(&m_SendersMutex);
  if (m_bStopping) return -1;
  if (sender->Start(&m_Node.Context().threads) != 0) {
    TEE_CONSOLE("Process MESSAGE_BLOCK_REQUEST_ALL: spawn task Return Error\n");
    return -1;
  }
  m_Senders.push_back(std::move(sender));
  return 0;
}

size_t CSyncSource::MaxSenders() const {
  // The test override first, then the setting, otherwise 0.
  if (m_nMaxSenders != 0) return m_nMaxSenders;
  return g_server_max_senders > 0 ? static_cast<size_t>(g_server_max_senders) : 0;
}

size_t CSyncSource::ReapSenders() {
  // Done senders are taken out under the lock and joined after it, so a slow join does not block
  // another request's check.
  std::vector<std::unique_ptr<CFastSyncThread>> done;
  size_t running;
  {
    tovrek::MutexLock lock(&m_SendersMutex);
    for (auto it = m_Senders.begin(); it != m_Senders.end();) {
      if ((*it)->Done()) {
        done.push_back(std::move(*it));
        it = m_Senders.erase(it);
      } else {
        ++it;
      }
    }
    running = m_Senders.size();
  }
  // A done sender's threads are leaving; joined outside the lock, briefly.
  for (auto& sender : done) {
    // One not joined within kReapJoinMs goes back on the list and counts as still running.
    if (!sender->Join(kReapJoinMs)) {
      tovrek::MutexLock lock(&m_SendersMutex);
      m_Senders.push_back(std::move(sender));
      ++running;
    }
  }
  return running;
}

size_t CSyncSource::RunningSenders() { return ReapSenders(); }

bool CSyncSource::StopSenders(uint32_t waitMs) {
  std::vector<std::unique_ptr<CFastSyncThread>> senders;
  {
    tovrek::MutexLock lock(&m_SendersMutex);
    // Set before the list is taken, so ProcessAllBlockRequest refuses every request from now on.
    m_bStopping = true;
    senders.swap(m_Senders);
  }
  // All are aborted before any join, so they wind down together instead of one after another.
  for (auto& sender : senders) sender->Abort();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool all = true;
  for (auto& sender : senders) {
    // One deadline is shared: with waitMs 3000 and a first join taking 2500, the next gets at most
    // 500 and later ones 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (sender->Join(static_cast<int32_t>(std::max<int64_t>(0, left.count())))) {
      sender.reset();
    } else {
      all = false;
    }
  }
  // One that overran stays here (and its threads in the life's ledger): never freed under
  // them. The life that owns this source is kept until they end.
  tovrek::MutexLock lock(&m_SendersMutex);
  // Those that did not end go back on the list and are not freed while their threads may still
  // run.
  for (auto& sender : senders) {
    if (sender) m_Senders.push_back(std::move(sender));
  }
  return all;
}

int CSyncSource::DispatchReceived(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from) {
  PacketHeader head;
  // Data without a readable header is refused.
  if (!PacketHeader::Peek(data, len, &head)) return -1;
  // This connection is served already: a second block request on it would start a second
  // sender writing the same stream.
  if (head.nType == MESSAGE_BLOCK_REQUEST_ALL) return 0;
  const CInetAddr local = connection ? connection->LocalAddr() : CInetAddr();
  return m_Node.DispatchPacket(connection, data, len, from, local, kProtoTcp);
}

void CSyncSource::NeedFix(uint32_t gameId) {
  // The repair is recorded even when no host callback is set; the callback, when sent, carries key
  // 0.
  if (m_Shares.recordRepair) m_Shares.recordRepair(gameId);
  if (!m_Node.HasHostCallback()) return;
  uint8_t data[4];
  PutCode(data, gameId);
  m_Node.MyCallBackFunction(CMD_GAME_NEED_FIX, data, sizeof data, 0);
}
