#pragma once
// TNetCopy: brings one game directory on this machine up to the version a seed describes by
// pulling only the blocks that differ from a source node over one TCP connection. It
// compares the seed with the directory, deletes what the seed does not name, creates the
// missing folders and empty files, hashes the local blocks of changed files (on all cores;
// files the last copy left untouched take their hashes from that copy's seed, see
// copy_record.h), asks the source for every differing block in one
// MESSAGE_BLOCK_REQUEST_ALL, checks each received block against the seed, writes the
// blocks on threads of its own and finally stores the seed as the directory's
// ".tovrek_seed_info" and the record of the files as it leaves them.
//
// Used two ways: ordered by a sync-to order (the seed comes with the order, progress goes
// back to the source over the block connection, and a speed limit may pace the pull), or
// pulled by the host (the seed is fetched from the source first; no progress to the source,
// no pacing).
//
// Hostile ground: the names come from a seed and the directory may hold links, FIFOs and
// devices put there by café users. Every name is checked by the seed parser, and every
// file and folder below the target is reached from a trusted root without following a
// link (runtime/tee_safe_path.h); a link or special file where the seed wants a file is
// removed (never followed) and the file is fetched anew.
//
// Crash safety: the old ".tovrek_seed_info" is removed before anything in the directory
// changes, and the new one is written only after every block is written and flushed to
// the device. A file that is rewritten in place carries a new last-write time until its
// last block is in, so a copy that dies part-way leaves files whose time differs from the
// seed, and the next copy hashes every block of them again instead of trusting them. New
// files are written under a temporary name and renamed into place once complete.
//
// Threads: StartUpdate runs on the caller's thread (hashing, request, receive loop and the
// host callback) plus threads that live inside StartUpdate: one writer, or with the
// pipelined receiver (the default) a few verify-and-write workers and a finisher that
// flushes completed files. The accessors are for the same caller after StartUpdate
// returned. One object serves one copy.
//
// Why threads of its own rather than the engine life's disk pool: the copy runs on the
// caller's thread (a sync-to order's thread or the host's pull), not on a task that takes
// disk results as messages; and the pool's per-game queues run one job at a time and
// refuse work when full, which suits blocks that can be asked for again, not one stream
// of blocks that can not. The copy's own workers are bounded by its buffer pool and end
// with StartUpdate.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class INodeServices;

// The host callback as the receiver calls it: (code, data, length, key); -1 cancels.
using NetCopyCallback = std::function<int(uint32_t code, void* data, int32_t len, int32_t key)>;

// The receiver's reports through the node's callback thread: the host gets them later, on
// that thread, never on the copy's; a host that answers -1 to one cancels the copy at its
// next report.
NetCopyCallback HostReportsOf(INodeServices& node);

class TNetCopy {
 public:
  // Result codes of StartUpdate (0 = success).
  enum : int {
    kErrConnect = -1,
    kErrNotRequested = -2,
    kErrCreate = -4,  // set by the callers when the receiver cannot be made
    kErrException = -5,
    kErrAddress = -6,
    kErrSocket = -8,
    kErrShort = -9,
    kErrSeedShort = -10,
    kErrNoSeed = -11,
    kErrZeroFile = -16,
    kErrDirectory = -17,
    kErrSeed = -18,
    kErrMemory = -20,
    kErrOpen = -21,
    kErrSeek = -22,
    kErrReadLocal = -23,
    kErrWrite = -24,
    kErrClose = -25,
    kErrSetEnd = -26,
    kErrSetTime = -27,
    kErrCancelled = -28,
    kErrHash = -29,
    kErrBlockHash = -30,
    // The fetched seed is another game or version than the one asked for; nothing was
    // changed.
    kErrVersion = -31,
    // The target folder holds another game (a seed of another game id in it, or a game's
    // state files in a folder below it): the copy would have to delete that game.
    kErrOtherGame = -32,
  };

  // What a copy did, for progress lines and tests.
  struct Counters {
    uint32_t blocks_hashed = 0;      // local blocks compared (read and hashed, or trusted)
    uint32_t blocks_trusted = 0;     // of those, taken from the last copy's record unread
    uint32_t blocks_requested = 0;   // N: blocks asked of the source
    uint32_t ranges_requested = 0;   // ranges in the request (0 for an equal directory)
    uint32_t blocks_received = 0;    // blocks that arrived with data and a matching hash
    uint32_t blocks_written = 0;     // blocks the writer wrote
    uint32_t empty_blocks = 0;       // zero-length answers
    uint32_t files_deleted = 0;      // rubbish files removed
    uint64_t bytes_received = 0;     // block data bytes received
  };

  // srcIp: dotted IPv4 text of the source; srcPort: its TCP port (its UDP port, where
  // repair requests go, is srcPort - 10). targetRoot is a folder the caller trusts (it
  // may be a link); targetRel a path below it ('/' separated, "" = the root itself) that is
  // walked without following links and created when missing. ordered: see above.
  TNetCopy(std::string srcIp, uint16_t srcPort, uint32_t gameId, const uint8_t gameHash[20],
           std::string targetRoot, std::string targetRel, NetCopyCallback callback, int32_t key,
           bool ordered);
  virtual ~TNetCopy();
  TNetCopy(const TNetCopy&) = delete;
  TNetCopy& operator=(const TNetCopy&) = delete;

  // Bytes per second for the block pull of an ordered copy; 0 = none.
  void SetSpeedLimit(uint32_t bytesPerSecond) { m_nSpeedLimit = bytesPerSecond; }
  // Blocks the write queue may hold before the receive loop waits (default: the
  // "Client"/IoCache setting).
  void SetIoCacheBlocks(uint32_t blocks) { m_nIoCacheBlocks = blocks ? blocks : 1; }
  // true: the pipelined receiver (socket reads, verification and writes side by side);
  // false: one writer thread, blocks verified on the receiving thread. Default: the
  // "Client"/Receiver setting.
  void SetPipelined(bool on);
  // true: every file is read and compared, whatever its length, time or the record of
  // the last copy say. Default: the environment's TOVREK_FULL_CHECK=1 (the commands'
  // --full).
  void SetFullCheck(bool on);
  // How the pacing sleeps; tests replace it to see the pauses without waiting.
  void SetSleeper(std::function<void(uint32_t ms)> sleeper) { m_Sleep = std::move(sleeper); }
  // Pause after a failed copy before the connection is closed (3000 ms: lets the source
  // see our last reports); tests shorten it.
  void SetFailurePauseMs(uint32_t ms) { m_nFailurePauseMs = ms; }

  // Runs the whole copy. With fetchSeed the seed is fetched from the source and
  // seed/seedLen are not used. true on success; else *code and *text say why.
  bool StartUpdate(int* code, std::string* text, bool fetchSeed, const uint8_t* seed, size_t seedLen);

  // Ends a running copy from another thread (the node shutting down): the copy stops at
  // its next check, a wait for the source included, with kErrCancelled. Thread-safe.
  void Abort();

  uint64_t GetTotalBytes() const { return m_nTotalBytes; }
  uint64_t GetFinishedBytes() const { return m_nFinishedBytes; }
  // A received block's hash differed from the seed; a repair request went to the source.
  bool BlockRejected() const { return m_bBlockRejected; }
  const Counters& GetCounters() const { return m_Counters; }
  // The seed bytes the copy used (fetched or given); empty before StartUpdate.
  const std::string& SeedBytes() const { return m_strSeed; }

 private:
  class Impl;
  friend class Impl;

  std::unique_ptr<Impl> m_pImpl;
  uint32_t m_nSpeedLimit = 0;
  uint32_t m_nIoCacheBlocks = 0;
  uint32_t m_nFailurePauseMs = 3000;
  std::function<void(uint32_t)> m_Sleep;
  uint64_t m_nTotalBytes = 0;
  uint64_t m_nFinishedBytes = 0;
  bool m_bBlockRejected = false;
  Counters m_Counters;
  std::string m_strSeed;
};
