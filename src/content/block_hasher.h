#pragma once
// CBlockHasher: SHA-1 of many blocks of many files on all cores. Hashing dominates seed
// generation and the full sanity check, so blocks are handed to a small pool of workers in
// index order; each worker reads its block in large positioned reads from a descriptor
// shared per file (the kernel sees one sequential stream per file) and hashes as it reads.
// Results land at fixed indices, so the output never depends on scheduling. Memory is one
// read buffer per worker; no file is ever held in memory. One Run at a time per object;
// the caller's thread works too and Run returns when every block is done.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "content/seed_format.h"

struct HashFileJob {
  std::string root;        // trusted folder the path is relative to
  std::string path;        // '/' separated below root; opened only as a regular file
                           // reached without a link (runtime/tee_safe_path.h)
  uint64_t file_len = 0;   // length the blocks are cut from
  uint32_t block_size = 0;
  uint32_t block_count = 0;
  uint32_t first_out = 0;  // index of the file's first block in the results
};

struct BlockHashResult {
  Sha1Digest hash{};
  bool ok = false;  // false: the block could not be read in full
};

class CBlockHasher {
 public:
  // Called on a worker thread after each block: job index, in-file index, block length,
  // milliseconds spent on it. Must be thread-safe.
  using BlockDone = std::function<void(size_t job, uint32_t index, uint32_t len, uint32_t ms)>;

  // threads 0: one per core.
  explicit CBlockHasher(unsigned threads = 0);

  // Hashes every block of every job into (*out)[first_out + i], growing out as needed.
  // Stops early when *cancel becomes true (-1); adds each finished block's length to
  // *progress. Both pointers may be null.
  int Run(const std::vector<HashFileJob>& jobs, std::vector<BlockHashResult>* out,
          const std::atomic<bool>* cancel = nullptr, std::atomic<uint64_t>* progress = nullptr,
          const BlockDone& on_block = nullptr);

  unsigned threads() const { return threads_; }

  // Bytes read per positioned read: small enough that the bytes are still in the core's
  // cache when they are hashed.
  static constexpr uint32_t kReadChunk = 1u << 17;

 private:
  unsigned threads_;
};
