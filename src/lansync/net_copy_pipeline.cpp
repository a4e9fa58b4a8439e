// TNetCopy: the pipelined receiver. The receive thread only reads from the socket: each
// block's data goes straight from the socket into a buffer of a bounded pool. Workers
// verify each block against the seed and write it; a finisher flushes each completed
// file, sets its time and renames a new one into place. The three run side by side, so
// the copy moves at the pace of the slowest of socket, hashing and disk instead of their
// sum.
//
// Memory is the pool: at most the I/O cache setting's count of block buffers exist, and
// the receive thread waits for a free one, so a slow disk slows the socket reads (and the
// sender behind them) instead of growing a queue.
//
// The crash-safety order stays that of the one-writer receiver: a file gets the seed's
// time (the sign that its data is trusted) and a new file its own name only after its
// data is flushed; the folders that got new names are flushed after their files and
// before the new seed is renamed in (see Run).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lansync/net_copy_impl.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_sha1.h"
#include "runtime/tee_thread.h"

namespace {

constexpr uint32_t kBodyWaitMs = 30000;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Direct writes want buffer, offset and length on the device's block boundaries; 4 KiB
// covers every device in use.
constexpr size_t kDirectAlign = 4096;

std::string ParentRel(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

}  // namespace

void TNetCopy::Impl::StartPipeline() {
  {
    tovrek::MutexLock lock(&m_PipeMutex);
    m_bPipeStop = false;
    m_nPipeCode = 0;
    m_nInFlight = 0;
    m_nFinishing = 0;
  }
  m_bExactReads = true;
  try {
    for (unsigned i = 0; i < m_nPipeWorkers; ++i) {
      m_PipeThreads.emplace_back([this] {
        tee_thread_set_name("sync-hw");
        PipeWorker();
      });
    }
    m_PipeThreads.emplace_back([this] {
      tee_thread_set_name("sync-fl");
      PipeFinisher();
    });
  } catch (...) {
    // The workers already running do the work; without a finisher nothing completes, so
    // the copy fails the way the one-writer receiver does when its thread is refused.
    PipeFail(kErrSocket, "CreateThread Fail!", 0);
  }
}

void TNetCopy::Impl::StopPipeline() {
  {
    tovrek::MutexLock lock(&m_PipeMutex);
    m_bPipeStop = true;
  }
  m_PipeWork.notify_all();
  m_PipeSpace.notify_all();
  m_PipeFinish.notify_all();
  for (std::thread& t : m_PipeThreads) t.join();
  m_PipeThreads.clear();
  m_bExactReads = false;
  tovrek::MutexLock lock(&m_PipeMutex);
  m_PipeQueue.clear();
  m_FinishQueue.clear();
  m_FreeBuffers.clear();
  m_nBuffersMade = 0;
}

void TNetCopy::Impl::PipeFail(int code, const std::string& text, uint32_t badBlock) {
  {
    tovrek::MutexLock lock(&m_PipeMutex);
    if (m_nPipeCode == 0) {
      m_nPipeCode = code;
      m_strPipeText = text;
      m_nPipeBadBlock = badBlock;
    }
    m_bPipeStop = true;
  }
  m_PipeWork.notify_all();
  m_PipeSpace.notify_all();
  m_PipeFinish.notify_all();
}

int TNetCopy::Impl::PipeFailure(uint32_t* badBlock, std::string* text) {
  tovrek::MutexLock lock(&m_PipeMutex);
  *badBlock = m_nPipeBadBlock;
  *text = m_strPipeText;
  return m_nPipeCode;
}

int TNetCopy::Impl::PipeReceiveBlock(std::unique_ptr<TNetBlock> block) {
  BlockBytes buffer;
  bool make = false;
  {
    tovrek::MutexUniqueLock lock(&m_PipeMutex);
    // A few blocks per worker keep every worker busy across the socket's jitter; more only
    // cost memory (and page faults on first use), so the I/O cache setting is a ceiling.
    const uint32_t limit = std::clamp<uint32_t>(4 * m_nPipeWorkers + 2, 2, std::max<uint32_t>(m_Owner.m_nIoCacheBlocks, 2));
    for (;;) {
      if (m_bPipeStop) return kPipeStopped;
      if (!m_FreeBuffers.empty()) {
        buffer = std::move(m_FreeBuffers.back());
        m_FreeBuffers.pop_back();
        break;
      }
      if (m_nBuffersMade < limit) {
        ++m_nBuffersMade;
        make = true;
        break;
      }
      if (m_bAbort.load()) {
        Fail(kErrCancelled, "Copy stopped by the node");
        return kErrCancelled;
      }
      m_PipeSpace.wait_for(lock.native(), kWaitSlice);
    }
  }
  if (make) {
    // Room for the longest block: a file's last block takes in a short tail (less than a
    // third of a block) instead of leaving it as a block of its own.
    const size_t longest = size_t{m_nBlockSize} + m_nBlockSize / 3;
    buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, (longest + kDirectAlign - 1) / kDirectAlign * kDirectAlign)));
    if (!buffer) {
      Fail(kErrMemory, "#Not enough memory for malloc a buffer!");
      return kErrMemory;
    }
  }
  const int rc = RecvInto(buffer.get(), block->len, kBodyWaitMs);
  if (rc != 0) return rc;
  block->data = std::move(buffer);
  {
    tovrek::MutexLock lock(&m_PipeMutex);
    m_PipeQueue.push_back(std::move(block));
    ++m_nInFlight;
  }
  m_PipeWork.notify_one();
  return 0;
}

void TNetCopy::Impl::PipeWorker() {
  for (;;) {
    std::unique_ptr<TNetBlock> block;
    {
      tovrek::MutexUniqueLock lock(&m_PipeMutex);
      while (m_PipeQueue.empty() && !m_bPipeStop) m_PipeWork.wait(lock.native());
      if (m_bPipeStop) return;
      block = std::move(m_PipeQueue.front());
      m_PipeQueue.pop_front();
    }
    uint8_t digest[20];
    TCopyItem& item = *block->item;
    if (!tee_sha1(block->data.get(), block->len, digest)) {
      PipeFail(kErrHash, "Calc Block Hash Fail! In Block[" + std::to_string(block->index) + "]", 0);
      return;
    }
    if (std::memcmp(digest, m_pSeed->BlockHashes()[block->index].data(), 20) != 0) {
      PipeFail(kErrBlockHash, "", block->index);
      return;
    }
    std::string text;
    int rc = OpenForWrite(item, &text);
    if (rc == 0) rc = WriteBlock(item, *block, &text);
    if (rc != 0) {
      Log("TNetCopy-[PipeWorker]%s:%d\n", text.c_str(), rc);
      PipeFail(rc, text, 0);
      return;
    }
    ++m_nWritten;
    const bool last = --item.pending == 0;
    {
      tovrek::MutexLock lock(&m_PipeMutex);
      m_FreeBuffers.push_back(std::move(block->data));
      --m_nInFlight;
      if (last) {
        m_FinishQueue.push_back(&item);
        ++m_nFinishing;
      }
    }
    m_PipeSpace.notify_all();
    if (last) m_PipeFinish.notify_one();
  }
}

int TNetCopy::Impl::WriteBlock(TCopyItem& item, const TNetBlock& block, std::string* text) {
  // A block goes to the device once either way; written directly it skips the copy into
  // the page cache and does not push other data (a café's running games) out of memory.
  if (item.direct_fd >= 0 && block.offset % kDirectAlign == 0 && block.len % kDirectAlign == 0) {
    size_t done = 0;
    while (done < block.len) {
      const ssize_t n = ::pwrite(item.direct_fd, block.data.get() + done, block.len - done,
                                 static_cast<off_t>(block.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == block.len) return 0;
    // Refused (a file system that takes direct opens but not these writes): the block
    // goes the buffered way.
  }
  const int rc = WriteAt(item, block.data.get(), block.len, block.offset, block.index, text);
  // Starts the block's way to the device now, so the flush of the whole file at its end
  // mostly waits for writes already under way instead of starting them all at once.
  if (rc == 0) ::sync_file_range(item.fd, static_cast<off_t>(block.offset), block.len, SYNC_FILE_RANGE_WRITE);
  return rc;
}

void TNetCopy::Impl::PipeFinisher() {
  for (;;) {
    std::deque<TCopyItem*> batch;
    {
      tovrek::MutexUniqueLock lock(&m_PipeMutex);
      while (m_FinishQueue.empty() && !m_bPipeStop) m_PipeFinish.wait(lock.native());
      if (m_bPipeStop) return;
      batch.swap(m_FinishQueue);
    }
    for (TCopyItem* item : batch) {
      std::string text;
      const int rc = FinishFile(*item, &text);
      if (rc != 0) {
        Log("TNetCopy-[PipeFinisher]%s:%d\n", text.c_str(), rc);
        PipeFail(rc, text, 0);
        return;
      }
    }
    {
      tovrek::MutexLock lock(&m_PipeMutex);
      m_nFinishing -= static_cast<uint32_t>(batch.size());
    }
    m_PipeSpace.notify_all();
  }
}

bool TNetCopy::Impl::DrainPipeline() {
  tovrek::MutexUniqueLock lock(&m_PipeMutex);
  while (!m_bPipeStop && (m_nInFlight > 0 || m_nFinishing > 0)) {
    if (m_bAbort.load()) return false;
    m_PipeSpace.wait_for(lock.native(), kWaitSlice);
  }
  return m_nPipeCode == 0 && !m_bAbort.load();
}

void TNetCopy::Impl::NoteNewEntry(const std::string& rel) {
  tovrek::MutexLock lock(&m_PipeMutex);
  m_FlushDirs.insert(ParentRel(rel));
}

bool TNetCopy::Impl::FlushFolders() {
  std::set<std::string> dirs;
  {
    tovrek::MutexLock lock(&m_PipeMutex);
    dirs.swap(m_FlushDirs);
  }
  dirs.insert(m_strRel);  // the seed's own folder, whose entry comes last
  for (const std::string& rel : dirs) {
    const int fd = tee_safe_open_dir(m_strRoot.c_str(), rel.c_str(), false);
    if (fd < 0) continue;  // gone meanwhile: nothing of ours to make durable there
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
      Fail(kErrWrite, "Can not flush folder [%s], Code[%d]", rel.c_str(), errno);
      return false;
    }
  }
  return true;
}
