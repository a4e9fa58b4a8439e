#include "lansync/fast_sync_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "content/bt_file_info.h"
#include "content/seed_name.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "protocol/tcp_framing.h"
#include "protocol/wire_format.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_byte_order.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_safe_path.h"
#include "runtime/thread_ledger.h"

namespace {

constexpr uint32_t kSlotCapacitySlack = 0;
// Bytes of a file asked for ahead of the block being read (see ReadBlock).
constexpr uint32_t kReadAheadBytes = 4u << 20;

}  // namespace

CFastSyncThread::CFastSyncThread(IFastSyncOwner* owner, const std::string& gameDir, SeedPtr seed, int fd,
                                 tovrek::Ref<CBaseSocket> connection, const CInetAddr& peer,
                                 std::vector<BlockRange> ranges, const FastSyncSettings& settings)
    : m_pOwner(owner),
      m_strGameDir(StripOneSeparator(gameDir)),
      m_pSeed(std::move(seed)),
      m_Fd(fd),
      m_pConnection(std::move(connection)),
      m_Peer(peer),
      m_Ranges(ranges.begin(), ranges.end()),
      m_Settings(settings) {
  if (m_pSeed) {
    m_nGameId = m_pSeed->GetGameId();
    std::memcpy(m_GameHash, m_pSeed->SeedHash().data(), sizeof m_GameHash);
  }
  char name[64];
  std::snprintf(name, sizeof name, "syncto-%u.txt", m_nGameId);
  m_Log.Open(name, true);
  if (!m_pSeed) TEE_TRACE(m_Log, "CFastSyncThread->m_pTaskInfo ==NULL Game:%u \n", m_nGameId);
  SetSendBuffer();
}

CFastSyncThread::~CFastSyncThread() {
  // The owner frees a sender only after Join said both threads ended; this is the last
  // guard against freeing it under one.
  Abort();
  Join(-1);
  if (m_nOpenFile >= 0) ::close(m_nOpenFile);
  m_Log.Close();
}

void CFastSyncThread::SetGameId(uint32_t id) {
  m_nGameId = id;
  char name[64];
  std::snprintf(name, sizeof name, "syncto-%u.txt", id);
  m_Log.Close();
  m_Log.Open(name, true);
}

void CFastSyncThread::SetSendBuffer() {
  // Linux caps SO_SNDBUF at wmem_max for the unprivileged; the forced form goes past that
  // when we may. The size is halved twice before giving up, as a busy host may refuse a
  // big buffer.
  int size = static_cast<int>(m_Settings.sendBuf);
  bool ok = false;
  for (int attempt = 0; attempt < 3 && size > 0 && m_Fd >= 0; ++attempt) {
    if (::setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0 ||
        ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) {
      ok = true;
      break;
    }
    size /= 2;
  }
  TEE_TRACE(m_Log, "tee_setsockopt TEE_SO_SNDBUF to %d:%s\n", size, ok ? "OK" : "ERROR");
}

int CFastSyncThread::Start(CThreadLedger* ledger) {
  if (m_pDiskThread || m_pSendThread) return -1;
  m_pDiskThread = TeeThread::Start([this] { DiskIoThread(); }, "sync-rd");
  if (!m_pDiskThread) return -1;
  m_pSendThread = TeeThread::Start([this] { SendThread(); }, "sync-tx");
  if (!m_pSendThread) {
    // The disk thread runs already: stop it; the caller frees the object.
    Abort();
    m_pDiskThread->Join(-1);
    return -1;
  }
  if (ledger) {
    ledger->Add("sync-rd", *m_pDiskThread);
    ledger->Add("sync-tx", *m_pSendThread);
  }
  return 0;
}

void CFastSyncThread::Abort() {
  m_bStop.store(true);
  {
    tovrek::MutexLock lock(&m_FdMutex);
    if (m_bFdOpen && m_Fd >= 0) ::shutdown(m_Fd, SHUT_RDWR);
  }
  m_SpaceFreed.notify_all();
  m_DataReady.notify_all();
}

bool CFastSyncThread::Join(int32_t waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  for (TeeThread* t : {m_pSendThread.get(), m_pDiskThread.get()}) {
    if (!t) continue;
    int32_t left = -1;
    if (waitMs >= 0) {
      left = static_cast<int32_t>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    }
    if (!t->Join(left)) return false;
  }
  return true;
}

// --- disk thread -------------------------------------------------------------------------

int CFastSyncThread::ReadBlock(uint32_t blk, Slot& slot) {
  const CBtFileInfo* f = m_pSeed->GetBtFile(blk);
  if (!f) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t index = blk - f->m_nBeginBlk;
  const uint32_t len = f->GetBlockLen(index, m_pSeed->GetBlockSize());
  if (f != m_pOpenInfo) {
    if (m_nOpenFile >= 0) ::close(m_nOpenFile);
    m_pOpenInfo = f;
    // Names come from the seed: opened below the game folder only, never through a link,
    // and only a regular file (a FIFO put there does not block the thread).
    m_nOpenFile = tee_safe_open(m_strGameDir.c_str(), SeedNameToRel(f->m_strName).c_str(), 0);
    if (m_nOpenFile >= 0) ::posix_fadvise(m_nOpenFile, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (m_nOpenFile < 0) return -1;
  if (!slot.bytes || slot.len < len) {
    // Slots keep their size; only a block longer than any before (a merged tail) grows one.
    slot.bytes.reset(new (std::nothrow) uint8_t[kPacketHeadLen + len + kSlotCapacitySlack]);
    if (!slot.bytes) {
      TEE_TRACE(m_Log, "pBlkData = new RingBuffer() RETURN NULL\n");
      slot.len = 0;
      errno = ENOMEM;
      return -1;
    }
    slot.len = len;
  }
  uint8_t* out = slot.bytes.get() + kPacketHeadLen;
  uint64_t offset = CBtFileInfo::BlockOffset(index, m_pSeed->GetBlockSize());
  // Asks the kernel for the next few blocks of the file now, so a game that is not in
  // memory is read with several requests in flight while this one is sent, not one block
  // at a time. Harmless when the data is cached or the range is past the end.
  ::posix_fadvise(m_nOpenFile, static_cast<off_t>(offset + len), static_cast<off_t>(kReadAheadBytes),
                  POSIX_FADV_WILLNEED);
  uint32_t done = 0;
  while (done < len) {  // bounded: every round reads at least one byte or returns
    const ssize_t got = ::pread(m_nOpenFile, out + done, len - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file is shorter than its seed says
      return -1;
    }
    done += static_cast<uint32_t>(got);
  }
  slot.blk = blk;
  // The packet head in front of the block: one buffer, one write stream.
  PacketHeader head;
  head.nParam1 = 0;
  head.nParam2 = blk;
  head.nMagic = tovrek::wire::kMagic;
  head.nVersion = tovrek::wire::kVersion;
  head.nLength = kPacketHeadLen + len;
  head.nClientType = tovrek::wire::kDefaultClientType;
  head.nType = MESSAGE_BLOCK_DATA;
  head.nTaskId = tovrek::wire::kTaskGame;
  std::memcpy(head.GameHash, m_GameHash, sizeof head.GameHash);
  head.Encode(slot.bytes.get());
  tee_put_be32(slot.bytes.get() + tovrek::wire::kHeaderLen, len);
  return static_cast<int>(len);
}

void CFastSyncThread::DiskIoThread() {
  if (m_Ranges.empty()) TEE_TRACE(m_Log, "Request list is empty disk_io_thread Will be exist!");
  if (!m_pSeed) {
    TEE_TRACE(m_Log, "FDiskIoThread Game:%u SeedInfo Is NULL\n", m_nGameId);
  }
  const uint32_t started = tee_get_tick_count();
  uint32_t loopStart = started, loopMs = 0, ioMs = 0, lastBlk = 0;
  uint64_t readBytes = 0;
  // Bounded: every round either takes one block off the ranges or waits at most kWaitMs
  // for the stop flag or for space.
  while (m_pSeed && !m_Ranges.empty() && !m_bStop.load()) {
    if (m_Settings.trace && m_Settings.trace->load(std::memory_order_relaxed)) {
      uint64_t cached;
      {
        tovrek::MutexLock lock(&m_CacheMutex);
        cached = m_nCacheBytes;
      }
      const uint32_t now = tee_get_tick_count();
      loopMs = now - loopStart;
      loopStart = now;
      const double secs = (now - started) / 1000.0;
      TEE_CONSOLE("\rLoop Tm:%04u IO_Tm:%04u Last Blk:%05u Cache Size:%7u AVGSpeed:%03.2f", loopMs, ioMs, lastBlk,
                  static_cast<unsigned>(cached), secs > 0 ? readBytes / secs / (1 << 20) : 0.0);
    }
    Slot slot;
    {
      tovrek::MutexUniqueLock lock(&m_CacheMutex);
      if (m_nCacheBytes > m_Settings.ioCache) {
        const bool freed = m_SpaceFreed.wait_for(lock.native(), std::chrono::milliseconds(kWaitMs), [&]() {
          m_CacheMutex.AssertHeld();
          return m_nCacheBytes <= m_Settings.ioCache || m_bStop.load();
        });
        if (!freed || m_bStop.load()) continue;
      }
      if (!m_Free.empty()) {
        slot = std::move(m_Free.back());
        m_Free.pop_back();
      }
    }
    BlockRange& range = m_Ranges.front();
    const uint32_t blk = range.first;
    const uint32_t ioStart = tee_get_tick_count();
    const int len = ReadBlock(blk, slot);
    ioMs = tee_get_tick_count() - ioStart;
    lastBlk = blk;
    if (len > 0) readBytes += static_cast<uint32_t>(len);
    if (len < 0) {
      const int err = errno;
      TEE_LOG(LOG_ERR, "FAST_SYNC", "IO THREAD READ BLK :%u ERROR Game:%u\n", blk, m_nGameId);
      TEE_TRACE(m_Log, "FasSync Read Game:%u Full Blk:%u Error:%u\n", m_nGameId, blk, static_cast<unsigned>(err));
      m_Report.failedBlocks.push_back(blk);
      tovrek::MutexLock lock(&m_CacheMutex);
      if (slot.bytes) m_Free.push_back(std::move(slot));
    } else {
      const uint32_t blockLen = static_cast<uint32_t>(len);
      slot.len = blockLen;
      {
        tovrek::MutexLock lock(&m_CacheMutex);
        m_Queue.push_back(std::move(slot));
        m_nCacheBytes += blockLen;
        m_Report.maxCacheBytes = std::max(m_Report.maxCacheBytes, m_nCacheBytes);
      }
      m_DataReady.notify_one();
    }
    if (blk + 1 >= range.end) {
      m_Ranges.pop_front();
    } else {
      range.first = blk + 1;
    }
  }
  if (m_Ranges.empty()) {
    TEE_TRACE(m_Log, "FasSync IoTask All Request is finished thread exit\n");
  } else {
    TEE_TRACE(m_Log, "FasSync IoTask All Request not finished yet but thread will exit!!!!\n");
    TEE_LOG(LOG_ERR, "FAST_SYNC", "IO THREAD READ Left BLK Count :%u ERROR Game ID:%u\n",
            static_cast<unsigned>(m_Ranges.size()), m_nGameId);
  }
  if (m_nOpenFile >= 0) {
    ::close(m_nOpenFile);
    m_nOpenFile = -1;
  }
  {
    tovrek::MutexLock lock(&m_CacheMutex);
    m_Report.rangesLeft = !m_Ranges.empty();
    m_bIoFinished = true;
  }
  m_DataReady.notify_one();
}

// --- send thread -------------------------------------------------------------------------

int CFastSyncThread::SendAll(const uint8_t* data, size_t len) {
  const size_t per = std::max<uint32_t>(m_Settings.sendPerOnce, 1);
  size_t done = 0;
  while (done < len) {  // bounded: each round sends at least one byte or returns
    const size_t want = std::min(per, len - done);
    const ssize_t sent = ::send(m_Fd, data + done, want, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is non-blocking: wait for room, a second at a time so an abort is seen.
      if (m_bStop.load()) return -1;
      pollfd p{m_Fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(kWaitMs)) < 0 && errno != EINTR) return -1;
      continue;
    }
    if (sent <= 0) {
      TEE_TRACE(m_Log, "WriteToNet ----LastErr=%d--LEFT=%d-\n", errno, static_cast<int>(len - done));
      return -1;
    }
    done += static_cast<size_t>(sent);
  }
  return 0;
}

int CFastSyncThread::OnTcpRead() {
  const int got = m_RecvBuffer.ReadFromSocket(m_Fd, -1);
  const bool open = got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  int rc = 0;
  auto sink = [&](const uint8_t* p, uint32_t n) {
    PacketHeader head;
    PacketHeader::Peek(p, n, &head);
    rc = m_pOwner ? m_pOwner->DispatchReceived(m_pConnection.get(), p, n, m_Peer) : 0;
    TEE_TRACE(m_Log, "Recv Message:%s:[%x] From:%s:%u DispatchPacket Return:%d\n", MessageName(head.nType),
              head.nType, m_Peer.IpText().c_str(), m_Peer.GetPort(), rc);
    return rc == -1 ? -1 : 0;
  };
  if (FrameTcpStream(m_RecvBuffer, open, sink) != 0) return -1;
  return open ? 0 : -1;
}

int CFastSyncThread::TryRecvAck(int timeoutMs) {
  if (!m_pOwner) return -1;
  pollfd p{m_Fd, POLLIN, 0};
  const int n = ::poll(&p, 1, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return 0;
    TEE_TRACE(m_Log, "CFastSyncThread::TryRecvAck tee_socket_have_data_ex RETURN ERROR:%u\n",
              static_cast<unsigned>(errno));
    return -1;
  }
  if (n == 0) return 0;
  if (OnTcpRead() == -1) {
    TEE_TRACE(m_Log, " OnTcpRead RETURN ERROR=====\n");
    return -1;
  }
  return 0;
}

void CFastSyncThread::SendThread() {
  enum { kNoError = 0, kNetworkError = 4 } error = kNoError;
  uint32_t lastPoll = tee_get_tick_count();
  bool lastEmpty = false;
  uint32_t leftPackets = 0;
  // Bounded by the blocks the disk thread queues; an idle round waits at most kWaitMs and
  // ends once the disk thread is done.
  for (;;) {
    if (m_bStop.load()) break;
    Slot slot;
    {
      tovrek::MutexLock lock(&m_CacheMutex);
      if (m_Queue.empty() && m_bIoFinished) break;
      lastEmpty = m_Queue.empty();
    }
    if (lastEmpty) {
      if (TryRecvAck(0) == -1) break;
      tovrek::MutexUniqueLock lock(&m_CacheMutex);
      const bool ready = m_DataReady.wait_for(lock.native(), std::chrono::milliseconds(kWaitMs), [&]() {
        m_CacheMutex.AssertHeld();
        return !m_Queue.empty() || m_bIoFinished || m_bStop.load();
      });
      if (!ready) TEE_TRACE(m_Log, "SendThread Wait return :%u\n", 258u);
      continue;
    }
    {
      tovrek::MutexLock lock(&m_CacheMutex);
      slot = std::move(m_Queue.front());
      m_Queue.pop_front();
      m_nCacheBytes = slot.len > m_nCacheBytes ? 0 : m_nCacheBytes - slot.len;
    }
    m_SpaceFreed.notify_one();
    if (SendAll(slot.bytes.get(), kPacketHeadLen + slot.len) != 0) {
      error = kNetworkError;
      tovrek::MutexLock lock(&m_CacheMutex);
      m_Free.push_back(std::move(slot));
      break;
    }
    ++m_Report.blocksSent;
    m_Report.bytesSent += slot.len;
    {
      tovrek::MutexLock lock(&m_CacheMutex);
      m_Free.push_back(std::move(slot));
    }
    const uint32_t now = tee_get_tick_count();
    if (now - lastPoll > kAckPollMs) {
      lastPoll = now;
      if (TryRecvAck(0) == -1) break;
    }
  }
  if (error == kNetworkError) {
    m_Report.networkError = true;
    TEE_LOG(LOG_ERR, "FAST_SYNC", "NETWORK THREAD OCCOUR ERROR:%u\n", static_cast<unsigned>(error));
  }
  bool ioFinished;
  {
    tovrek::MutexLock lock(&m_CacheMutex);
    leftPackets = static_cast<uint32_t>(m_Queue.size());
    ioFinished = m_bIoFinished;
  }
  TEE_TRACE(m_Log, "SendThread m_bIoFinished:%u LeftPackets:%u OutPut:%u\n", ioFinished ? 1u : 0u, leftPackets,
            m_Report.blocksSent);
  m_bStop.store(true);
  m_SpaceFreed.notify_all();
  if (m_pDiskThread) m_pDiskThread->Join(-1);

  if (!m_Report.failedBlocks.empty()) {
    TEE_LOG(LOG_ERR, "FAST_SYNC", "IO THREAD READ BLK ERROR Count:%u,err:%d\n",
            static_cast<unsigned>(m_Report.failedBlocks.size()), 0);
    if (m_pOwner) m_pOwner->NeedFix(m_nGameId);
  }
  // The target's last reports (its final size and result) may still be on their way.
  if (!m_Report.networkError && m_pOwner) {
    for (uint32_t round = 0; round < kEndWaitMs / kWaitMs; ++round) {
      pollfd p{m_Fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kWaitMs));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (OnTcpRead() == -1) break;
    }
  }
  Finish();
}

void CFastSyncThread::Finish() {
  TEE_TRACE(m_Log, "blocks sent %u bytes %llu failed %u max cache %llu\n", m_Report.blocksSent,
            static_cast<unsigned long long>(m_Report.bytesSent), static_cast<unsigned>(m_Report.failedBlocks.size()),
            static_cast<unsigned long long>(m_Report.maxCacheBytes));
  TEE_TRACE(m_Log, "--------------------------------------------------------------------:%d\n", m_Fd);
  if (m_OnDone) m_OnDone(m_Report);
  {
    tovrek::MutexLock lock(&m_CacheMutex);
    m_Queue.clear();
    m_Free.clear();
  }
  {
    tovrek::MutexLock lock(&m_FdMutex);
    m_bFdOpen = false;
    m_pConnection.reset();
  }
  // The owner reaps the sender (joins and frees it) once it sees this.
  m_bDone.store(true);
}
