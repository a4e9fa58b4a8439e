/*
 * Hashes every block of a list of files with SHA-1 on a pool of threads that includes the caller.
 * Run lays all jobs' blocks end to end as one sequence. Each worker claims the next number from a
 * shared atomic counter, maps it back to a job and an in-file index, and writes the digest into
 * that block's fixed result slot. A per-file countdown lets the worker that finishes a file's last
 * block close the descriptor.
 */
#include "runtime/tee_thread.h"
#include "content/block_hasher.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "content/bt_file_info.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_file.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_sha1.h"

namespace {

// The descriptor of one file, opened by the first worker that needs it and closed by the
// one that finishes its last block.
struct OpenFile {
  std::once_flag opened;
  TeeFile fd = TEE_INVALID_FILE;
  std::atomic<uint32_t> remaining{0};
};

struct Shared {
  const std::vector<HashFileJob>* jobs;
  std::vector<uint64_t> starts;  // first global sequence number of each job
  std::unique_ptr<OpenFile[]> files;
  uint64_t total = 0;
  std::atomic<uint64_t> next{0};
  std::vector<BlockHashResult>* out;
  const std::atomic<bool>* cancel;
  std::atomic<uint64_t>* progress;
  const CBlockHasher::BlockDone* on_block;
  std::atomic<bool> stopped{false};
};

// Reads in pieces no larger than buf and hashes each piece as it arrives. With 128 KiB pieces, a
// 300 KiB block takes reads of 128, 128 and 44 KiB.
bool HashBlock(TeeFile fd, uint64_t offset, uint32_t len, std::vector<uint8_t>* buf, TeeSha1* sha,
               uint8_t out[20]) {
  if (fd == TEE_INVALID_FILE) return false;
  sha->Reset();
  uint32_t done = 0;
  while (done < len) {
    const uint32_t n = std::min<uint32_t>(len - done, static_cast<uint32_t>(buf->size()));
    if (tee_read_file_offset(fd, offset + done, buf->data(), n) != static_cast<int64_t>(n)) return false;
    sha->Update(buf->data(), n);
    done += n;
  }
  return sha->Final(out);
}

void Worker(Shared* s) {
  std::vector<uint8_t> buf(CBlockHasher::kReadChunk);
  TeeSha1 sha;
  for (;;) {
    // Cancel is checked before each claim, so a block that has been claimed is always finished.
    if (s->cancel && s->cancel->load(std::memory_order_relaxed)) {
      s->stopped.store(true);
      return;
    }
    const uint64_t seq = s->next.fetch_add(1, std::memory_order_relaxed);
    if (seq >= s->total) return;
    // starts is sorted, so upper_bound finds the first start above seq and the job before it owns
    // the block. With starts 0, 5, 5, 12, seq 5 maps to job 2, skipping the empty job 1.
    const size_t job_index =
        static_cast<size_t>(std::upper_bound(s->starts.begin(), s->starts.end(), seq) - s->starts.begin()) - 1;
    const HashFileJob& job = (*s->jobs)[job_index];
    OpenFile& file = s->files[job_index];
    // A failed open leaves the descriptor invalid, so each block of that file then reports ok
    // false.
    std::call_once(file.opened, [&] {
      file.fd = tee_safe_open(job.root.c_str(), job.path.c_str(), 0);
      // Tell the kernel the file is read front to back so read-ahead runs far ahead.
      if (file.fd != TEE_INVALID_FILE) posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    });
    const uint32_t index = static_cast<uint32_t>(seq - s->starts[job_index]);
    const CBtFileInfo shape("", job.file_len, 0, 0, job.block_size);
    const uint32_t len = index < shape.m_nBlkCount ? shape.GetBlockLen(index, job.block_size) : 0;
    const uint32_t t0 = tee_get_tick_count();
    BlockHashResult& r = (*s->out)[job.first_out + index];
    r.ok = len != 0 && HashBlock(file.fd, CBtFileInfo::BlockOffset(index, job.block_size), len, &buf, &sha,
                                 r.hash.data());
    if (s->progress) s->progress->fetch_add(len, std::memory_order_relaxed);
    if (s->on_block && *s->on_block) (*s->on_block)(job_index, index, len, tee_get_tick_count() - t0);
    // The worker that takes the count from 1 to 0 holds the file's last block.
    if (file.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      tee_file_close(file.fd);
      file.fd = TEE_INVALID_FILE;
    }
  }
}

}  // namespace

CBlockHasher::CBlockHasher(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_ = std::min(threads, 16u);
}

int CBlockHasher::Run(const std::vector<HashFileJob>& jobs, std::vector<BlockHashResult>* out,
                      const std::atomic<bool>* cancel, std::atomic<uint64_t>* progress, const BlockDone& on_block) {
  if (out == nullptr) return -1;
  Shared s;
  s.jobs = &jobs;
  s.files = std::make_unique<OpenFile[]>(jobs.size());
  s.out = out;
  s.cancel = cancel;
  s.progress = progress;
  s.on_block = &on_block;
  // out only grows; need starts at its current size. A job at first_out 10 with 4 blocks needs at
  // least 14 entries.
  size_t need = out->size();
  for (size_t k = 0; k < jobs.size(); ++k) {
    s.starts.push_back(s.total);
    s.total += jobs[k].block_count;
    s.files[k].remaining.store(jobs[k].block_count);
    need = std::max<size_t>(need, static_cast<size_t>(jobs[k].first_out) + jobs[k].block_count);
  }
  out->resize(need);
  if (s.total == 0) return 0;

  // The caller works too, so helpers is one less than the threads used, and no more threads run
  // than there are blocks: 8 threads and 3 blocks start 2 helpers.
  const unsigned helpers = static_cast<unsigned>(std::min<uint64_t>(threads_, s.total)) - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) {
    // Out of threads (a process limit): the workers already running share the blocks, and
    // this thread hashes too, so the run only gets slower.
    try {
      pool.emplace_back([&s] {
        tee_thread_set_name("hash");
        Worker(&s);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  Worker(&s);
  for (auto& t : pool) t.join();
  // Blocks never claimed (cancel) leave their files open: close them here.
  for (size_t k = 0; k < jobs.size(); ++k) tee_file_close(s.files[k].fd);
  // Returns -1 when any worker saw cancel before claiming a block.
  return s.stopped.load() ? -1 : 0;
}
