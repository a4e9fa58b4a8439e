#pragma once
// CFastSyncThread: streams the blocks a LAN sync target asked for (one
// MESSAGE_BLOCK_REQUEST_ALL) down the connection the request came on, as MESSAGE_BLOCK_DATA
// packets in request order, without waiting for acknowledgements.
//
// Two threads: the disk thread ("sync-rd") reads whole blocks from the game's own files
// into a bounded cache (at most `ioCache` bytes read ahead), the send thread ("sync-tx")
// writes them to the socket and, while the cache is empty and every 2 s, polls the
// connection for the target's progress reports, which it hands to the owner. The socket
// stays non-blocking (it was the loop's): a full send buffer is waited for with poll, a
// second at a time, so an abort is seen within a second. A block that cannot be read
// is skipped (the target then misses it and fails its copy) and listed; at the end the
// owner records the game for repair and tells the host.
//
// Speed: blocks are read with one pread each into buffers taken from a fixed pool (no
// allocation per block), with the file of the previous block kept open, and each block
// leaves with its 52-byte packet head in front of it in the same buffer, so a block costs
// one read and (block + head) / sendPerOnce writes.
//
// Ownership: a job of the sync source, which owns it, starts it, and frees it only once
// both threads have ended (Join); the threads are in the life's thread ledger. The owner
// outlives every sender it started: the sync source aborts and joins its senders before
// the node goes, and keeps one whose threads overrun that bound.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "buffer/ring_buffer.h"
#include "content/seed_info.h"
#include "net/base_socket.h"
#include "runtime/inet_addr.h"
#include "runtime/log_file.h"
#include "runtime/tee_thread.h"
#include "runtime/thread_annotations.h"

class CThreadLedger;

struct BlockRange {
  uint32_t first = 0;
  uint32_t end = 0;  // exclusive
};

// What a sender needs from its node.
class IFastSyncOwner {
 public:
  virtual ~IFastSyncOwner() = default;
  // A packet the target sent back on the connection (send thread). -1 ends the sending.
  virtual int DispatchReceived(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from) = 0;
  // Some blocks of the game could not be read: repair list and callback 276.
  virtual void NeedFix(uint32_t gameId) = 0;
};

struct FastSyncSettings {
  uint32_t sendBuf = 0x200000;    // socket send buffer asked for
  uint32_t ioCache = 0xA00000;    // read-ahead limit in bytes
  uint32_t sendPerOnce = 0x8000;  // bytes per send call
  // The shell's show_syncto_info switch: while set, the disk thread prints a line per block
  // on the console. May be null.
  const std::atomic<bool>* trace = nullptr;
};

// What one sender did, for its log and for tests.
struct FastSyncReport {
  uint32_t blocksSent = 0;
  uint64_t bytesSent = 0;  // block payload bytes
  std::vector<uint32_t> failedBlocks;
  uint64_t maxCacheBytes = 0;  // the most the cache held at once
  bool networkError = false;
  bool rangesLeft = false;
};

class CFastSyncThread {
 public:
  static constexpr uint32_t kPacketHeadLen = 52;  // 48-byte header + payload length
  static constexpr uint32_t kAckPollMs = 2000;
  static constexpr uint32_t kWaitMs = 1000;
  static constexpr uint32_t kEndWaitMs = 3000;

  // `fd` is the connection's descriptor (blocking); `connection` (may be null) keeps the
  // socket object, and with it the descriptor, alive until the sender ends.
  CFastSyncThread(IFastSyncOwner* owner, const std::string& gameDir, SeedPtr seed, int fd,
                  tovrek::Ref<CBaseSocket> connection, const CInetAddr& peer, std::vector<BlockRange> ranges,
                  const FastSyncSettings& settings);
  ~CFastSyncThread();
  CFastSyncThread(const CFastSyncThread&) = delete;
  CFastSyncThread& operator=(const CFastSyncThread&) = delete;

  void SetGameId(uint32_t id);
  // Called with the report at the end of the send thread (on it).
  void SetOnDone(std::function<void(const FastSyncReport&)> done) { m_OnDone = std::move(done); }

  // Starts both threads; `ledger` (may be null) is told about them. 0; -1 when a thread
  // could not be started (nothing of this sender runs then).
  int Start(CThreadLedger* ledger);

  // Makes a running sender end soon (any thread): the loops stop at their next look and
  // the connection is shut down, which wakes a blocked poll.
  void Abort();
  // True once the send thread has done its work (it may still be leaving).
  bool Done() const { return m_bDone.load(); }
  // Waits at most waitMs (negative: no limit) for both threads. True when both ended (or
  // never ran); the sender may then be freed.
  bool Join(int32_t waitMs);

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;  // kPacketHeadLen + block size
    uint32_t blk = 0;
    uint32_t len = 0;  // block bytes
  };

  void DiskIoThread();
  void SendThread();
  void Finish();
  int ReadBlock(uint32_t blk, Slot& slot);
  int SendAll(const uint8_t* data, size_t len);
  int TryRecvAck(int timeoutMs);
  int OnTcpRead();
  void SetSendBuffer();

  IFastSyncOwner* const m_pOwner;
  const std::string m_strGameDir;
  SeedPtr m_pSeed;
  const int m_Fd;
  tovrek::Ref<CBaseSocket> m_pConnection;
  const CInetAddr m_Peer;
  std::deque<BlockRange> m_Ranges;  // disk thread only after Start
  const FastSyncSettings m_Settings;
  uint32_t m_nGameId = 0;
  uint8_t m_GameHash[20] = {};
  std::function<void(const FastSyncReport&)> m_OnDone;

  tovrek::Mutex m_CacheMutex;
  std::condition_variable m_DataReady;
  std::condition_variable m_SpaceFreed;
  std::deque<Slot> m_Queue GUARDED_BY(m_CacheMutex);
  std::vector<Slot> m_Free GUARDED_BY(m_CacheMutex);
  uint64_t m_nCacheBytes GUARDED_BY(m_CacheMutex) = 0;
  bool m_bIoFinished GUARDED_BY(m_CacheMutex) = false;
  std::atomic<bool> m_bStop{false};

  // Disk thread: the file of the last block read.
  int m_nOpenFile = -1;
  const CBtFileInfo* m_pOpenInfo = nullptr;

  RingBuffer m_RecvBuffer;  // send thread
  FastSyncReport m_Report;  // failed blocks: disk thread until it ends; the rest send thread
  CLogFile m_Log;
  // The connection is let go at the end of the send thread: a finished sender holds no
  // descriptor while it waits to be reaped, and Abort must not shut a reused number.
  tovrek::Mutex m_FdMutex;
  bool m_bFdOpen GUARDED_BY(m_FdMutex) = true;
  std::unique_ptr<TeeThread> m_pDiskThread;
  std::unique_ptr<TeeThread> m_pSendThread;
  std::atomic<bool> m_bDone{false};
};
