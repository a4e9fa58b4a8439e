// TNetCopy: the block request, the receive loop with its pacing, and the writer thread.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "lansync/net_copy_impl.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_thread.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_time.h"
#include "tovrek/tovrek.h"

namespace {

// Progress goes to the host at most once per this interval while blocks arrive, and once more when
// the last block is in; kMaxPaceSleepMs caps each single pacing sleep.
constexpr uint32_t kReportEveryMs = 1000;
constexpr uint32_t kMaxPaceSleepMs = 30000;

// The temporary a new file is written under, beside its final name, until it is complete.
std::string TemporaryRel(const std::string& rel) {
  // The temporary sits in the same directory with a leading dot and the process id, for example
  // "d/a.pak" becomes "d/.a.pak.tovrek-<pid>-part" and "a.pak" becomes ".a.pak.tovrek-<pid>-part",
  // so the rename into place stays within one directory.
  const size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return dir + "." + leaf + ".tovrek-" + std::to_string(::getpid()) + "-part";
}

}  // namespace

// Sends the 4-byte game id with CMD_GAME_BLOCK_ERROR; without a callback nothing is sent, and a -1
// answer from the host turns into a cancel.
void TNetCopy::Impl::TellHostBlockError() {
  if (!m_Callback) return;
  uint32_t id = m_nGameId;
  if (Callback(CMD_GAME_BLOCK_ERROR, &id, 4) == -1) m_bCancel = true;
}

// Layout of the 40 bytes, in host byte order: game id at 0, the 20-byte game hash at 4, finished
// bytes at 24 and total bytes at 32.
void TNetCopy::Impl::StateData(uint8_t out[kStateDataLen], uint64_t finished, uint64_t total) const {
  std::memcpy(out, &m_nGameId, 4);
  std::memcpy(out + 4, m_GameHash, 20);
  std::memcpy(out + 24, &finished, 8);
  std::memcpy(out + 32, &total, 8);
}

// Collects every block whose local hash does not match, asks the source for them in one request of
// index ranges, and receives them into the writer thread or the pipeline while reporting and
// pacing. It returns true only when every needed block was written with no error.
bool TNetCopy::Impl::UpdateBlocks() {
  // Pending blocks and the byte total T.
  uint64_t total = 0;
  for (TCopyItem* f : m_ChangedFiles) {
    // A zero-length file has no blocks to fetch.
    if (f->length == 0) continue;
    for (uint32_t k = 0; k < f->count; ++k) {
      const uint32_t blk = f->begin + k;
      if (LocalHashMatches(blk)) continue;
      auto b = std::make_unique<TNetBlock>();
      b->item = f;
      b->offset = static_cast<uint64_t>(k) * m_nBlockSize;
      // Only the last block of a file is short: with a 4 MiB block size, count 3 and last_len
      // 1000, the lengths are 4 MiB, 4 MiB and 1000, and total grows by all three.
      b->len = k + 1 == f->count ? f->last_len : m_nBlockSize;
      b->index = blk;
      total += b->len;
      // Each write decrements pending, and the write that brings it to zero finishes the file
      // (WriterWrite).
      ++f->pending;
      m_Pending.emplace(blk, std::move(b));
    }
  }
  // The end check compares this count with m_nWritten.
  m_nNeed = static_cast<uint32_t>(m_Pending.size());
  const uint32_t start = tee_get_tick_count();
  Log("TNetCopy-[UpdateBlocks]Start Calc Pair Request\n");
  std::vector<uint8_t> ranges;
  uint32_t rangeCount = 0;
  // Writes v big-endian, most significant byte first.
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) ranges.push_back(static_cast<uint8_t>(v >> s));
  };
  // m_Pending is ordered by block index, so consecutive indices merge into half-open ranges:
  // pending 3, 4, 5 and 9 give the pairs (3,6) and (9,10), rangeCount 2 and 16 bytes.
  for (auto it = m_Pending.begin(); it != m_Pending.end();) {
    const uint32_t first = it->first;
    uint32_t end = first + 1;
    ++it;
    while (it != m_Pending.end() && it->first == end) {
      ++end;
      ++it;
    }
    put32(first);
    put32(end);
    ++rangeCount;
  }
  m_Owner.m_Counters.blocks_requested = m_nNeed;
  m_Owner.m_Counters.ranges_requested = rangeCount;
  Log("TNetCopy-[UpdateBlocks]Request Blk Pair:%u\n", rangeCount);
  CRawDataPacket request(MESSAGE_BLOCK_REQUEST_ALL, m_GameHash, ranges.data(), static_cast<uint32_t>(ranges.size()));
  request.nParam1 = m_nGameId;
  request.nParam2 = rangeCount;
  request.nReserved = static_cast<uint32_t>(m_nKey);
  auto buf = tovrek::MakeRef<RingBuffer>();
  if (request.ToBuffer(*buf) != 0) {
    Fail(kErrMemory, "Not enough memory for write date to SendBuf!");
    return false;
  }
  // The request is built before connecting, so running out of memory fails before any socket is
  // opened.
  const int rc = ConnectToServer();
  if (rc != 0) {
    Log("TNetCopy-[UpdateBlocks]Send request failed %s:%d,err:%d\n", m_strText.c_str(), m_nCode, errno);
    return false;
  }
  if (SendAll(buf->Data(), buf->Length()) != 0) {
    Fail(kErrSocket, "Send block data request to (%s:%d) error, code:%d", m_strSrcIp.c_str(), m_nSrcPort, errno);
    return false;
  }
  {
    // FinishReceive leaves this flag set, so it is cleared before a new writer starts; otherwise
    // the writer would quit at once.
    tovrek::MutexLock lock(&m_QueueMutex);
    m_bWriterStop = false;
  }
  std::thread writer;
  // In pipeline mode the writer thread object stays empty and not joinable, which FinishReceive
  // relies on.
  if (m_bPipeline) {
    StartPipeline();
  } else {
    try {
      writer = std::thread([this] {
        tee_thread_set_name("sync-wr");
        WriterThread();
      });
    } catch (...) {
      Fail(kErrSocket, "CreateThread Fail! ErrorCode:%d", errno);
      return false;
    }
  }
  // A failure the pipeline met on its own: a block whose hash is not the seed's is the
  // receive side's failure, as in the one-writer receiver (the source gets a repair
  // request and the host callback 261); any other stops the loop like a writer failure,
  // and its code is taken after the loop.
  bool tellHost = false;
  // A hash failure of a received block rejects that block and asks for the host to be told.
  // kErrHash is recorded through Fail. Any other pipeline failure becomes kPipeStopped, so the
  // loop ends and FinishReceive adopts the pipeline's code. No failure gives 0.
  auto pipeOutcome = [&]() -> int {
    uint32_t bad = 0;
    std::string text;
    const int rc = PipeFailure(&bad, &text);
    if (rc == kErrBlockHash) {
      RejectBlock(bad);
      tellHost = true;
      return kErrBlockHash;
    }
    if (rc == kErrHash) {
      Fail(kErrHash, "%s", text.c_str());
      return kErrHash;
    }
    return rc != 0 ? kPipeStopped : 0;
  };
  // A receive failure after a block that the workers have yet to verify: that block came
  // first, so its hash failure (with the repair request it brings) is the copy's result.
  auto earlierBlockFailure = [&](int receiveCode) -> int {
    if (!m_bPipeline || receiveCode == kErrBlockHash) return receiveCode;
    DrainPipeline();
    const int rc = pipeOutcome();
    return rc == kErrBlockHash || rc == kErrHash ? rc : receiveCode;
  };

  uint64_t finished = 0;
  uint32_t lastReport = start;
  int code = 0;
  // The most blocks the single-writer queue holds before the receiver waits.
  const uint32_t limit = m_Owner.m_nIoCacheBlocks;
  for (;;) {
    // Blocks leave m_Pending when they are handed on, not when they are written, so an empty map
    // means every block arrived; writes may still be outstanding.
    if (m_Pending.empty()) {
      // Every block is in: wait (bounded by the writer's own progress) for the queue to
      // empty, then the final report.
      if (m_bPipeline && !DrainPipeline()) {
        // A kPipeStopped outcome becomes 0 here, and the final check of written against needed
        // blocks decides the result.
        code = pipeOutcome();
        if (code == 0 && m_bAbort.load()) {
          m_bCancel = true;
          Fail(kErrCancelled, "Copy stopped by the node");
          code = kErrCancelled;
        }
        if (code == kPipeStopped) {
          Log("TNetCopy-[UpdateBlocks]Update blocks terminate!! !\n");
          code = 0;
        }
        if (tellHost) TellHostBlockError();
        break;
      }
      // In single-writer mode this polls every 20 ms until the queue is empty or the writer has
      // stopped.
      while (!m_bPipeline) {
        {
          tovrek::MutexLock lock(&m_QueueMutex);
          if (m_Queue.empty() || m_bWriterStop) break;
        }
        tee_sleep(20);
      }
      uint8_t state[kStateDataLen];
      StateData(state, finished, total);
      if (m_bOrdered) {
        m_Owner.m_nTotalBytes = total;
        m_Owner.m_nFinishedBytes = finished;
      }
      // A -1 answer to the final report sets the cancel flag but leaves code unchanged.
      if (m_Callback && Callback(CMD_GAME_SYNC_STATE, state, sizeof state) == -1) {
        Log("TNetCopy-[UpdateBlocks]--------- FCallBackFunc(CMD_GAME_SYNC_STATE)\n");
        m_bCancel = true;
      }
      break;
    }
    uint32_t index = 0, len = 0;
    // Checked before each read, so a failure the workers already met stops the loop before more
    // data is read.
    code = m_bPipeline ? pipeOutcome() : 0;
    if (code == kPipeStopped) {
      Log("TNetCopy-[UpdateBlocks]Update blocks terminate!! !\n");
      code = 0;
      break;
    }
    if (code == 0) code = m_bPipeline ? NetGetBlockHead(&index, &len) : NetGetBlockData(&index, &len);
    tellHost = tellHost || code == kErrBlockHash;
    // A block is removed once it is received, so an index never requested and one that arrives
    // twice both fail here, and the host is told.
    if (code == 0 && m_Pending.find(index) == m_Pending.end()) {
      Fail(kErrNotRequested, "Recv Block Index: %u Is Not Request!", index);
      code = kErrNotRequested;
      tellHost = true;
    }
    // When the node aborts, any receive error is reported as a cancellation instead.
    if (code != 0 && m_bAbort.load()) {
      m_bCancel = true;
      Fail(kErrCancelled, "Copy stopped by the node");
      code = kErrCancelled;
      break;
    }
    if (code != 0) code = earlierBlockFailure(code);
    if (code != 0) {
      Log("TNetCopy-[UpdateBlocks]NetGetBlockData err--BlockIndex:%u,ErrorCode=%d,LastErrorMessage=%s!\n", index,
          code, m_strText.c_str());
      if (tellHost) TellHostBlockError();
      break;
    }
    auto node = m_Pending.find(index);
    // An empty answer drops the block from pending and counts it, and that count alone makes the
    // final result fail.
    if (len == 0) {
      Log("TNetCopy-[UpdateBlocks]Recv a empty block::%u Fail! [err:] !\n", index);
      ++m_Owner.m_Counters.empty_blocks;
      m_Pending.erase(node);
      continue;
    }
    TNetBlock& block = *node->second;
    if (len != block.len) {
      // The hash matched, so the seed says this block has `len` bytes; trust the seed's
      // length for the write only when they agree.
      Fail(kErrBlockHash, "Recv Block[%u] of %u bytes, the seed says %u", index, len, block.len);
      code = kErrBlockHash;
      break;
    }
    // finished counts bytes received, not bytes written.
    finished += len;
    ++m_Owner.m_Counters.blocks_received;
    m_Owner.m_Counters.bytes_received += len;
    const uint32_t now = tee_get_tick_count();
    if (m_bAbort.load()) {
      m_bCancel = true;
      Fail(kErrCancelled, "Copy stopped by the node");
      code = kErrCancelled;
      break;
    }
    // The unsigned subtraction still gives the right interval after the tick counter wraps.
    if (m_Callback && now - lastReport > kReportEveryMs) {
      lastReport = now;
      uint8_t state[kStateDataLen];
      StateData(state, finished, total);
      if (m_bOrdered) NetReportSpeed(total, finished);
      if (Callback(CMD_GAME_SYNC_STATE, state, sizeof state) == -1) {
        Log("TNetCopy-[UpdateBlocks]--------- FCallBackFunc(CMD_GAME_SYNC_STATE)\n");
        m_bCancel = true;
        Fail(kErrCancelled, "User Canceled On Recv Block Data!");
        code = kErrCancelled;
        break;
      }
    }
    // The pipeline takes ownership of the block, so the now-empty map node is erased afterwards.
    if (m_bPipeline) {
      code = PipeReceiveBlock(std::move(node->second));
      m_Pending.erase(node);
      if (code == kPipeStopped) code = pipeOutcome();
      if (code == kPipeStopped) {
        Log("TNetCopy-[UpdateBlocks]Update blocks terminate!! !\n");
        code = 0;
        break;
      }
      if (code != 0) {
        if (m_bAbort.load()) {
          m_bCancel = true;
          Fail(kErrCancelled, "Copy stopped by the node");
          code = kErrCancelled;
        }
        code = earlierBlockFailure(code);
        if (tellHost) TellHostBlockError();
        break;
      }
    } else {
      // QueueForWriter erases the node only after queuing it. If the node is still there, the
      // writer stopped, and the loop ends with code 0 so that FinishReceive adopts the writer's
      // own code.
      code = QueueForWriter(node, len, limit);
      if (code == kPipeStopped) code = 0;
      if (code != 0 || m_Pending.count(index)) break;
    }
    // Pacing of an ordered copy: the bytes permitted since the start are compared with all
    // bytes received so far, so the limit holds over the whole copy.
    const uint32_t S = m_Owner.m_nSpeedLimit;
    // Example: with S = 1,000,000 bytes per second and 2000 ms elapsed, 2,000,000 bytes are
    // allowed; after 2,500,000 bytes are received the loop sleeps 500 ms, and never more than 30 s
    // at once.
    if (m_bOrdered && S > 0) {
      const uint64_t elapsed = tee_get_tick_count() - start;
      const uint64_t allowed = static_cast<uint64_t>(S) * elapsed / 1000;
      if (finished > allowed) {
        const uint64_t ms = std::min<uint64_t>((finished - allowed) * 1000 / S, kMaxPaceSleepMs);
        if (ms) m_Owner.m_Sleep(static_cast<uint32_t>(ms));
      }
    }
    // The flag may have been set by a host callback above or by TellHostBlockError.
    if (m_bCancel) {
      Fail(kErrCancelled, "User Canceled On Recv Block Data!");
      code = kErrCancelled;
      break;
    }
  }
  // Reached on every path once the writer or pipeline has started, so the socket is closed and the
  // writer stopped before the result is judged.
  FinishReceive(code, writer);
  const bool ok = m_Owner.m_Counters.empty_blocks == 0 && m_Pending.empty() && m_nWritten == m_nNeed && m_nCode == 0;
  if (!ok) {
    // On failure, the temporaries of new files are removed; existing files rewritten in place keep
    // whatever blocks were written.
    CloseOpenFiles(true);
    // A shortfall with no recorded error still fails, with kErrShort and the counts.
    if (m_nCode == 0) {
      Fail(kErrShort, "%u of %u blocks written, %u empty answers", m_nWritten.load(), m_nNeed,
           m_Owner.m_Counters.empty_blocks);
    }
  }
  return ok;
}

// Copies len bytes out of the receive buffer into a block of its own, consumes them, and queues
// the block, waiting while the queue holds limit blocks.
int TNetCopy::Impl::QueueForWriter(std::map<uint32_t, std::unique_ptr<TNetBlock>>::iterator node, uint32_t len,
                                   uint32_t limit) {
  TNetBlock& block = *node->second;
  // On a failed allocation the bytes stay in the receive buffer, and the loop stops on the
  // returned code.
  block.data.reset(static_cast<uint8_t*>(std::malloc(len)));
  if (!block.data) {
    Fail(kErrMemory, "#Not enough memory for malloc a buffer!");
    return kErrMemory;
  }
  std::memcpy(block.data.get(), RecvData(), len);
  Drain(len);
  bool stopped = false;
  {
    tovrek::MutexUniqueLock lock(&m_QueueMutex);
    // Bounded: the writer takes a block or stops (and then signals) for each wait.
    while (m_Queue.size() >= limit && !m_bWriterStop) m_NotFull.wait(lock.native());
    stopped = m_bWriterStop;
    if (!stopped) m_Queue.push_back(std::move(node->second));
  }
  if (stopped) {
    Log("TNetCopy-[UpdateBlocks]Update blocks terminate!! !\n");
    return kPipeStopped;
  }
  // Signalled after the lock is released; the writer waits on m_NotEmpty.
  m_NotEmpty.notify_one();
  m_Pending.erase(node);
  return 0;
}

// Pauses after a failure only when the node did not abort and a pause is configured. The socket is
// closed before the writer or pipeline stops. A writer or pipeline error becomes the copy's code
// only when the receive loop itself ended with 0 (for the pipeline, also when no code was recorded
// yet).
void TNetCopy::Impl::FinishReceive(int code, std::thread& writer) {
  if (code != 0 && !m_bAbort.load() && m_Owner.m_nFailurePauseMs) m_Owner.m_Sleep(m_Owner.m_nFailurePauseMs);
  CloseSocket();
  if (m_bPipeline) {
    StopPipeline();
    uint32_t bad = 0;
    std::string text;
    const int rc = PipeFailure(&bad, &text);
    if (code == 0 && m_nCode == 0 && rc != 0) {
      m_nCode = rc;
      m_strText = text;
    }
  } else {
    {
      tovrek::MutexLock lock(&m_QueueMutex);
      m_bWriterStop = true;
    }
    // The writer quits on the stop flag even with blocks still queued; those blocks stay
    // unwritten, which the count check then catches.
    m_NotEmpty.notify_all();
    if (writer.joinable()) writer.join();
    if (code == 0 && m_nWriterCode != 0) {
      m_nCode = m_nWriterCode;
      m_strText = m_strWriterText;
    }
  }
  m_Owner.m_Counters.blocks_written = m_nWritten;
  Log("TNetCopy-[UpdateBlocks]XXXXXXXXXXXBefore return:Err(%d),Msg(%s)XXXXXXXXXXXXX\n", m_nCode, m_strText.c_str());
  Log("TNetCopy-[UpdateBlocks][ErrBlockCount:%u][FUpBlockList:%u][WriteSuccBlockCount:%u][TotalNeedUpdateBlockCount:%u]\n",
      m_Owner.m_Counters.empty_blocks, static_cast<unsigned>(m_Pending.size()), m_nWritten.load(), m_nNeed);
}

// Takes blocks in queue order and writes each one outside the lock. On the first failure it keeps
// the code and text, sets the stop flag, and wakes a receiver blocked on a full queue.
void TNetCopy::Impl::WriterThread() {
  for (;;) {
    std::unique_ptr<TNetBlock> block;
    {
      tovrek::MutexUniqueLock lock(&m_QueueMutex);
      while (m_Queue.empty() && !m_bWriterStop) m_NotEmpty.wait(lock.native());
      if (m_bWriterStop) break;
      block = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    // Frees a slot for a receiver waiting in QueueForWriter.
    m_NotFull.notify_one();
    std::string text;
    const int rc = WriterWrite(*block, &text);
    if (rc != 0) {
      // FinishReceive reads these fields only after join, which orders them after this write.
      m_nWriterCode = rc;
      m_strWriterText = text;
      Log("TNetCopy-[WriterThread]%s:%d\n", text.c_str(), rc);
      {
        tovrek::MutexLock lock(&m_QueueMutex);
        m_bWriterStop = true;
      }
      m_NotFull.notify_all();
      return;
    }
    ++m_nWritten;
  }
  m_NotFull.notify_all();
}

// Opens the file on its first block. A failed write returns before pending is decremented, so a
// file with a failed block is never finished.
int TNetCopy::Impl::WriterWrite(TNetBlock& block, std::string* text) {
  TCopyItem& item = *block.item;
  int rc = OpenForWrite(item, text);
  if (rc == 0) rc = WriteAt(item, block.data.get(), block.len, block.offset, block.index, text);
  if (rc != 0) return rc;
  block.data.reset();
  if (--item.pending == 0) return FinishFile(item, text);
  return 0;
}

// The lock makes the descriptor check and the open a single step, and it guards m_OpenItems, which
// FinishFile and CloseOpenFiles also change.
int TNetCopy::Impl::OpenForWrite(TCopyItem& item, std::string* text) {
  tovrek::MutexLock lock(&m_OpenMutex);
  if (item.fd >= 0) return 0;
  char msg[512];
  const std::string finalRel = RelOf(item.name);
  // A file that did not exist is written under a temporary name and appears under its
  // own name only when complete; an existing one is rewritten in place (copying its
  // unchanged blocks would cost more than the update) and carries a fresh last-write
  // time until its last block is in, so it is hashed again should the copy die.
  item.write_rel = item.is_new ? TemporaryRel(finalRel) : finalRel;
  uint32_t flags = TEE_FILE_READ_WRITE | TEE_FILE_CREATE | TEE_SAFE_MAKE_DIRS;
  // Only a new file is truncated; an existing file keeps its bytes, so its unchanged blocks stay
  // valid.
  if (item.is_new) flags |= TEE_FILE_TRUNCATE;
  const int fd = tee_safe_open(m_strRoot.c_str(), item.write_rel.c_str(), flags);
  if (fd < 0) {
    std::snprintf(msg, sizeof msg, "Can not open file [%s], err=%d", item.name.c_str(), errno);
    *text = msg;
    return kErrOpen;
  }
  item.fd = fd;
  // Registered so that CloseOpenFiles can close the file after a failure.
  m_OpenItems.push_back(&item);
  if (m_bPipeline) {
    // Reopened through the descriptor: the very file just opened, never a path again.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // If this open fails, direct_fd stays negative, and the close paths skip it.
    item.direct_fd = ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  }
  // Sets the length the item records, growing or shrinking the file. On failure the descriptor
  // stays registered for CloseOpenFiles.
  if (::ftruncate(item.fd, static_cast<off_t>(item.length)) != 0) {
    std::snprintf(msg, sizeof msg, "UpdateBlocks(): Can Not Set FileEndFlag, File[%s] Code[%d]", item.name.c_str(),
                  errno);
    *text = msg;
    return kErrSetEnd;
  }
  return 0;
}

// Short writes continue at offset + done, EINTR is retried, and a return of 0 or less fails with
// kErrWrite.
int TNetCopy::Impl::WriteAt(TCopyItem& item, const uint8_t* data, uint32_t len, uint64_t offset, uint32_t index,
                            std::string* text) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(item.fd, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      char msg[512];
      std::snprintf(msg, sizeof msg, "UpdateBlocks(): Can Not Write File[%s] Block[%u] Code[%d]", item.name.c_str(),
                    index, errno);
      *text = msg;
      return kErrWrite;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int TNetCopy::Impl::FinishFile(TCopyItem& item, std::string* text) {
  char msg[512];
  // On the device before the file's time says it is current and before the seed file
  // says the folder holds this version.
  if (::fdatasync(item.fd) != 0) {
    std::snprintf(msg, sizeof msg, "UpdateBlocks(): Can Not Flush File[%s] Code[%d]", item.name.c_str(), errno);
    *text = msg;
    return kErrWrite;
  }
  // The item's time becomes both the access time and the modification time.
  const timespec t = tee_filetime_to_timespec(item.time);
  const timespec both[2] = {t, t};
  if (::futimens(item.fd, both) != 0) {
    std::snprintf(msg, sizeof msg, "UpdateBlocks(): Can Not Set File[%s] Time! Code[%d]", item.name.c_str(), errno);
    *text = msg;
    return kErrSetTime;
  }
  // The descriptor is taken off the item under the lock before closing, so CloseOpenFiles cannot
  // close it a second time.
  const int fd = item.fd;
  {
    tovrek::MutexLock lock(&m_OpenMutex);
    item.fd = -1;
    if (item.direct_fd >= 0) ::close(item.direct_fd);
    item.direct_fd = -1;
    std::erase(m_OpenItems, &item);
  }
  if (::close(fd) != 0) {
    std::snprintf(msg, sizeof msg, "UpdateBlocks(): Can Not Close File[%s] Handle! Code[%d]", item.name.c_str(), errno);
    *text = msg;
    return kErrClose;
  }
  // A new file appears under its final name only after it is flushed, timed and closed.
  if (item.is_new) {
    const std::string finalRel = RelOf(item.name);
    if (tee_safe_rename(m_strRoot.c_str(), item.write_rel.c_str(), finalRel.c_str()) != 0) {
      std::snprintf(msg, sizeof msg, "Can not rename [%s] into place, Code[%d]", item.name.c_str(), errno);
      *text = msg;
      return kErrWrite;
    }
    NoteNewEntry(finalRel);
  }
  return 0;
}

// Closes every registered descriptor. With removeTemporaries it also unlinks the temporaries of
// new files, then empties the list.
void TNetCopy::Impl::CloseOpenFiles(bool removeTemporaries) {
  tovrek::MutexLock lock(&m_OpenMutex);
  for (TCopyItem* item : m_OpenItems) {
    if (item->fd >= 0) ::close(item->fd);
    if (item->direct_fd >= 0) ::close(item->direct_fd);
    item->fd = -1;
    item->direct_fd = -1;
    if (removeTemporaries && item->is_new && !item->write_rel.empty()) {
      tee_safe_unlink(m_strRoot.c_str(), item->write_rel.c_str());
    }
  }
  m_OpenItems.clear();
}
