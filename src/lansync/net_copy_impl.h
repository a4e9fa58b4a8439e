#pragma once
// Inner parts of TNetCopy (net_copy.h): the item and block records and the state one copy
// works on. Split over net_copy.cpp (compare, hash, local steps), net_copy_net.cpp (the
// connection to the source) and net_copy_writer.cpp (request, receive loop, writer).

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_info.h"
#include "lansync/copy_record.h"
#include "lansync/net_copy.h"
#include "runtime/log_file.h"
#include "runtime/thread_annotations.h"

// Progress data of callback 262: game id (4), game hash (20), finished bytes (8), total
// bytes (8), in host byte order.
constexpr size_t kStateDataLen = 40;

// One file or folder of the seed or of the disk.
struct TCopyItem {
  std::string name;   // relative, '\' between levels, no leading '\'
  uint64_t length = 0;
  uint64_t time = 0;  // last-write time as a FILETIME
  uint32_t begin = 0;
  uint32_t count = 0;
  uint32_t last_len = 0;
  bool is_new = false;
  bool exists_locally = false;
  uint64_t local_length = 0;
  uint64_t local_time = 0;
  // Writer thread(s) only from here on. pending counts down as blocks are written; the
  // block writers of the pipelined receiver share it.
  std::atomic<uint32_t> pending{0};
  int fd = -1;  // opened under the copy's open lock
  // The same file opened for direct writes (pipelined receiver; -1 where the file system
  // does not take them): whole aligned blocks bypass the page cache.
  int direct_fd = -1;
  std::string write_rel;  // where the writer writes: the file itself, or a temporary for a new one
};

// Block data: allocated aligned (direct writes need it), freed with free().
struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using BlockBytes = std::unique_ptr<uint8_t[], FreeBytes>;

// One block to receive.
struct TNetBlock {
  TCopyItem* item = nullptr;
  uint64_t offset = 0;
  uint32_t len = 0;
  uint32_t index = 0;
  BlockBytes data;
};

class TNetCopy::Impl {
 public:
  Impl(TNetCopy& owner, std::string srcIp, uint16_t srcPort, uint32_t gameId, const uint8_t gameHash[20],
       std::string root, std::string rel, NetCopyCallback callback, int32_t key, bool ordered);
  ~Impl();

  bool Run(int* code, std::string* text, bool fetchSeed, const uint8_t* seed, size_t seedLen);

  // --- net_copy.cpp ---
  void Fail(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool GetSrcFileListFromData(const std::string& seed);
  bool GetDstFileList();
  // False (with kErrOtherGame) when the listed target holds another game's state files.
  bool CheckNoOtherGame();
  void ClassifyItems();
  bool CalcUpdateBlockHash();
  // Removes the old seed and the rubbish that stands where the new version puts an entry
  // (a file where it needs a folder, a folder or link where it needs a file): the copy
  // cannot go on without that. Everything else waits for DeleteRubbish.
  bool DeleteRubbishInTheWay();
  // Removes the remaining rubbish; run once every block arrived and was verified, so a
  // copy that fails leaves the operator's other files where they were.
  bool DeleteRubbish();
  // Whether a local entry (seed form, '\' separated) is, or is a folder above, an entry of
  // the new version.
  bool NamedBySeed(const std::string& name) const;
  // With a version asked for: does the fetched seed belong to it? Otherwise fail, name the
  // two versions and tell the host (CMD_GET_SEED_ERROR with the offered id and hash).
  bool SeedIsTheAskedVersion(const uint8_t asked[20]);
  bool UpdateDirectorys();
  bool UpdateZeroFiles();
  bool UpdateDataFineFile();
  bool WriteSeedFile(const std::string& seed);

  // --- net_copy_record.cpp: the record of the last copy ---
  // Reads the folder's seed and the record of the copy that wrote it, when both are
  // whole and belong together; before anything in the folder changes.
  void LoadLastCopy();
  // For a changed file the last copy left untouched: its first `comparable` local block
  // hashes come from the last copy's seed. false: the file must be read.
  bool TrustLastCopy(const TCopyItem& item, uint32_t comparable);
  // After the seed: the stamps of the seed's files as this copy leaves them.
  void SaveCopyRecord();
  // A state file below the target, replaced crash-safely (temporary, flush, rename).
  bool WriteStateRel(const char* name, const std::string& bytes);
  bool ReadStateRel(const char* name, std::string* out) const;
  std::string RelOf(const std::string& name) const;
  bool LocalHashMatches(uint32_t blk) const;
  int Callback(uint32_t code, void* data, int32_t len);

  // --- net_copy_net.cpp ---
  int ConnectToServer();
  void CloseSocket();
  void Abort();
  int NetGetSeedFile(std::string* seed);
  int NetGetBlockData(uint32_t* index, uint32_t* len);
  // The header of the next block answer and, for a non-empty one, its length word: the
  // data follows on the socket (see RecvInto). Same checks and codes as NetGetBlockData.
  int NetGetBlockHead(uint32_t* index, uint32_t* len);
  // Receives exactly len bytes into dst (what is buffered first); 0, -8 or -9.
  int RecvInto(uint8_t* dst, size_t len, uint32_t timeoutMs);
  // Reports a received block whose hash is not the seed's to the source, as the copy
  // does for every such block, and fails the copy with kErrBlockHash.
  void RejectBlock(uint32_t index);
  int NetReportSpeed(uint64_t total, uint64_t finished);
  void NetSendBlockError();
  int SendAll(const void* data, size_t len);
  // Binds a fresh socket to the lock IP when there is one. false when that fails.
  bool BindLocal(int s);
  // Receives until `want` bytes are buffered; 0, -8 (error) or -9 (closed / timed out).
  int FillTo(size_t want, uint32_t timeoutMs);
  size_t Buffered() const { return m_RecvTail - m_RecvHead; }
  const uint8_t* RecvData() const { return m_Recv.data() + m_RecvHead; }
  void Drain(size_t n);

  // --- net_copy_writer.cpp ---
  bool UpdateBlocks();
  void WriterThread();
  // One-writer receiver: hands the received block to the writer's queue. 0, kErrMemory or
  // kPipeStopped (the writer has stopped; the block stays pending).
  int QueueForWriter(std::map<uint32_t, std::unique_ptr<TNetBlock>>::iterator node, uint32_t len, uint32_t limit);
  // After the receive loop: the failure pause, the socket closed, the writer(s) ended and
  // their failure taken when the receive side had none.
  void FinishReceive(int code, std::thread& writer);
  int WriterWrite(TNetBlock& block, std::string* text);
  int FinishFile(TCopyItem& item, std::string* text);
  // Callback 261 (a block was refused or not asked for); -1 cancels.
  void TellHostBlockError();
  void StateData(uint8_t out[kStateDataLen], uint64_t finished, uint64_t total) const;
  void CloseOpenFiles(bool removeTemporaries);
  // Opens the item for its block writes (first block only) at the seed's length.
  int OpenForWrite(TCopyItem& item, std::string* text);
  int WriteAt(TCopyItem& item, const uint8_t* data, uint32_t len, uint64_t offset, uint32_t index,
              std::string* text);
  // Pipelined receiver: a whole aligned block goes straight to the device, anything else
  // through the page cache with its write-back started at once.
  int WriteBlock(TCopyItem& item, const TNetBlock& block, std::string* text);

  // --- net_copy_pipeline.cpp: the pipelined receiver ---
  // Receive side of one block: waits for a free buffer, receives the body straight into it
  // and queues it for verification and writing. 0 or the copy's failure code.
  int PipeReceiveBlock(std::unique_ptr<TNetBlock> block);
  void StartPipeline();
  // Waits until every queued block is verified, written and its file flushed (or the
  // pipeline stopped). true when it ended without a failure.
  bool DrainPipeline();
  void StopPipeline();
  // The first failure of the pipeline: 0 while none; kErrBlockHash names the block.
  int PipeFailure(uint32_t* badBlock, std::string* text);
  void PipeWorker();
  void PipeFinisher();
  void PipeFail(int code, const std::string& text, uint32_t badBlock);
  // Flushes the folders that got new entries, after their files and before the seed.
  bool FlushFolders();
  // Records that the folder of rel got a new entry (see FlushFolders).
  void NoteNewEntry(const std::string& rel);
  // PipeReceiveBlock's answer when the pipeline has stopped on a failure of its own.
  static constexpr int kPipeStopped = 1;
  TNetCopy& m_Owner;
  const std::string m_strSrcIp;
  const uint16_t m_nSrcPort;
  const uint32_t m_nGameId;
  uint8_t m_GameHash[20];
  const std::string m_strRoot;
  const std::string m_strRel;
  const NetCopyCallback m_Callback;
  const int32_t m_nKey;
  const bool m_bOrdered;
  // The node's lock IP ("" for none): a locked node is seen under it by the sources it
  // connects to, as by every other peer.
  const std::string m_strLocalIp;

  int m_nCode = 0;
  std::string m_strText;
  CLogFile m_Log;

  SeedPtr m_pSeed;
  uint32_t m_nBlockSize = 0;
  std::vector<std::unique_ptr<TCopyItem>> m_SrcFiles, m_DstFiles, m_SrcDirs, m_DstDirs;
  std::vector<TCopyItem*> m_RubbishFiles, m_RubbishDirs, m_ChangedFiles, m_CreateDirs, m_ZeroFiles;
  std::vector<std::string> m_RubbishOther;  // links, FIFOs and the like (relative disk paths)
  std::set<std::string> m_SeedNames;          // every file and folder the seed names
  // The last copy's seed and, by file name, its files with their recorded stamps.
  struct LastFile {
    const CBtFileInfo* file = nullptr;
    FileStamp stamp;
  };
  SeedPtr m_pLastSeed;
  std::map<std::string, LastFile> m_LastFiles;
  bool m_bFullCheck = false;
  std::vector<Sha1Digest> m_LocalHash;
  std::vector<uint8_t> m_LocalHashSet;
  bool m_bCancel = false;

  // Written by the copy's thread only, under m_SocketMutex, so that Abort (another thread)
  // reads a socket that stays open while it shuts it down.
  int m_nSocket = -1;
  tovrek::Mutex m_SocketMutex;
  std::atomic<bool> m_bAbort{false};
  std::vector<uint8_t> m_Recv;
  size_t m_RecvHead = 0, m_RecvTail = 0;

  std::map<uint32_t, std::unique_ptr<TNetBlock>> m_Pending;
  uint32_t m_nNeed = 0;

  tovrek::Mutex m_QueueMutex;
  std::condition_variable m_NotFull, m_NotEmpty;  // wait on m_QueueMutex.native()
  std::deque<std::unique_ptr<TNetBlock>> m_Queue GUARDED_BY(m_QueueMutex);
  bool m_bWriterStop GUARDED_BY(m_QueueMutex) = false;
  // Set by the writer(s); read by the receive side after they have ended.
  std::atomic<uint32_t> m_nWritten{0};
  int m_nWriterCode = 0;
  std::string m_strWriterText;
  tovrek::Mutex m_OpenMutex;
  std::vector<TCopyItem*> m_OpenItems GUARDED_BY(m_OpenMutex);  // writers; closed by them or after them
  // Header reads take no more than the header, so block data lands in its own buffer
  // (pipelined receiver).
  bool m_bExactReads = false;

  // The pipelined receiver ([Client] Receiver=pipeline): the receive thread reads each
  // block into a buffer of a bounded pool; workers verify and write it; a finisher
  // flushes completed files, sets their times and renames new ones into place.
  bool m_bPipeline = true;
  unsigned m_nPipeWorkers = 2;
  tovrek::Mutex m_PipeMutex;
  std::condition_variable m_PipeWork, m_PipeSpace, m_PipeFinish;  // wait on m_PipeMutex.native()
  std::deque<std::unique_ptr<TNetBlock>> m_PipeQueue GUARDED_BY(m_PipeMutex);
  std::vector<BlockBytes> m_FreeBuffers GUARDED_BY(m_PipeMutex);
  uint32_t m_nBuffersMade GUARDED_BY(m_PipeMutex) = 0;
  uint32_t m_nInFlight GUARDED_BY(m_PipeMutex) = 0;  // blocks queued or in a worker
  std::deque<TCopyItem*> m_FinishQueue GUARDED_BY(m_PipeMutex);
  uint32_t m_nFinishing GUARDED_BY(m_PipeMutex) = 0;  // files queued or being finished
  bool m_bPipeStop GUARDED_BY(m_PipeMutex) = false;
  int m_nPipeCode GUARDED_BY(m_PipeMutex) = 0;
  uint32_t m_nPipeBadBlock GUARDED_BY(m_PipeMutex) = 0;
  std::string m_strPipeText GUARDED_BY(m_PipeMutex);
  std::vector<std::thread> m_PipeThreads;
  std::set<std::string> m_FlushDirs GUARDED_BY(m_PipeMutex);  // folders (rel) that got new entries
};
