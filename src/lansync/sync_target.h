#pragma once
// CSyncTarget: the receiving side of LAN sync-to and deploy orders. A sync-to order is
// checked (trusted sender, path under an allowed root) and queued (at most 30 waiting);
// one worker thread carries the orders out in arrival order with a network copy receiver
// (TNetCopy), tells the host (callback 258 with the game's task URL), reports the final
// size to the source and answers it with MESSAGE_SYNC_TO_OK or an error reply. A deploy
// order asks the host for a folder (callback 256), checks the disk and hands the URL to
// the download manager behind IDeployStarter.
//
// Threads: ProcessMsgSyncTo and ProcessDeployGame run on the node task (the ISyncHandler
// calls them); a deploy order goes on on the host callback thread once the host named its
// folder; the copy runs on the worker thread ("sync-rx", in the life's thread ledger),
// which is started by the first accepted order and ended by Stop (or the destructor). Owned by the sync handler; the node
// services it is given must outlive it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "buffer/ref.h"
#include "lansync/sync_roots.h"
#include "node/node_settings.h"
#include "protocol/packet_base.h"
#include "runtime/inet_addr.h"
#include "runtime/tee_thread.h"
#include "runtime/thread_annotations.h"

class INodeServices;
class CSyncToPacket;
class CLogFile;
class TNetCopy;
class RingBuffer;

// The download manager as a deploy needs it; the library plugs an implementation in.
class IDeployStarter {
 public:
  virtual ~IDeployStarter() = default;
  // When a download task for `url` exists, marks it as a deploy for (requester, key)
  // unless it is one already; otherwise creates one into `saveDir`, marks it the same way
  // and starts it. 0 when a task runs for the requester, -1 otherwise.
  virtual int StartDeployTask(const std::string& url, const std::string& saveDir, const CInetAddr& requester,
                              uint32_t key) = 0;
};

class CSyncTarget {
 public:
  static constexpr size_t kMaxSyncToQueueSize = 30;
  // Result codes of the sync-to replies (the reply header's nClientType).
  static constexpr uint16_t kNoSeed = 65435;
  static constexpr uint16_t kNoPath = 65434;
  static constexpr uint16_t kEmptyPath = 65433;
  static constexpr uint16_t kFinishReportFailed = 65432;
  static constexpr uint16_t kQueueFull = 65431;
  static constexpr uint16_t kNoWorker = 65430;
  // Refusals of this node's own: the sender is not listed as trusted, or the path lies
  // outside every allowed root (or climbs out of it).
  static constexpr uint16_t kNotTrusted = 65429;
  static constexpr uint16_t kPathRefused = 65428;
  // A sync-to needs more than this many MiB free on the target's volume, unless the space
  // rule (SyncSpaceRule, settings [Sync]) accepts less for a game that needs less.
  static constexpr uint64_t kSyncMinFreeMiB = 0x4FFF;
  // Longest path an order may name.
  static constexpr size_t kMaxPathBytes = 255;
  // A deploy needs the game's size plus this many MiB free.
  static constexpr uint64_t kDeploySpareMiB = 2048;
  // The buffer the host writes a deploy's save folder into (callback 256).
  static constexpr uint32_t kSaveDirRoom = 256;
  // How long Stop waits for the worker once its copy was aborted.
  static constexpr uint32_t kWorkerStopMs = 3000;

  // Free MiB on the volume that holds a path; false when it cannot be told.
  using FreeSpaceProbe = std::function<bool(const std::string& path, uint64_t* freeMiB)>;

  // deploy may be null (deploy orders are then refused with MESSAGE_DEPLOY_ERR).
  CSyncTarget(INodeServices& node, IDeployStarter* deploy, CSyncRoots roots);
  ~CSyncTarget();
  CSyncTarget(const CSyncTarget&) = delete;
  CSyncTarget& operator=(const CSyncTarget&) = delete;

  // Where an order's path (terminator removed) may be written: a folder strictly below an
  // allowed root, the path whole (no NUL, at most kMaxPathBytes). false with the reason.
  static bool PlacePath(const CSyncRoots& roots, const std::string& path, std::string* root, std::string* rel,
                        std::string* why);

  // MESSAGE_SYNC_TO received from `from` (the packet must be a CSyncToPacket). Queues the
  // order or answers the refusal. 0 or -1.
  int ProcessMsgSyncTo(tovrek::Ref<CPacketBase> order, const CInetAddr& from);
  // MESSAGE_DEPLOY_REQUEST received from `from` (a CDeployReqPacket). 0 or -1.
  int ProcessDeployGame(tovrek::Ref<CPacketBase> request, const CInetAddr& from);
  // Ends the worker: the copy being carried out is aborted (it ends at its next check,
  // without an answer to its source), the orders still waiting are dropped. Idempotent.
  void Stop();

  // --- for tests ---------------------------------------------------------------------
  void SetFreeSpaceProbe(FreeSpaceProbe probe) { m_FreeSpace = std::move(probe); }
  void SetSpaceRule(const SyncSpaceRule& rule) { m_Space = rule; }
  // Whether `freeMiB` free is enough for an order that adds `neededMiB`.
  static bool SpaceSuffices(const SyncSpaceRule& rule, uint64_t freeMiB, uint64_t neededMiB);
  // Holds the worker before it takes the next order (true) or lets it go on (false).
  void HoldWorker(bool hold);
  size_t QueueLength();
  // Orders carried out to their end (successful or not).
  uint32_t OrdersDone() const { return m_nOrdersDone.load(); }
  // Tunes the receivers the worker makes (failure pause, write queue); tests shorten them.
  void SetReceiverTuning(uint32_t failurePauseMs) { m_nFailurePauseMs = failurePauseMs; }

 private:
  void WorkerLoop();
  int ThreadProMsgSyncTo(CSyncToPacket& order, const CInetAddr& from);

  int TellAppSyncFinish(const std::string& seed, const std::string& path, int32_t key);
  int ReportFinishedSize(const CInetAddr& to, uint64_t total, uint64_t finished, int32_t key, uint32_t gameId);
  void ReplySyncTo(const CPacketBase& order, const CInetAddr& to, uint16_t type, uint16_t result);
  void ReplyDeploy(const CPacketBase& request, const CInetAddr& to, uint16_t type);
  // The deploy order once the host named (or refused) a folder (callback thread).
  void ContinueDeploy(const CPacketBase& request, const CInetAddr& replyTo, const std::string& urlText,
                      uint64_t total, int hostResult, uint8_t* dir);
  bool FreeMiB(const std::string& path, uint64_t* mib);
  // Bytes the copy must add below root/rel: for each file of the seed, what its length
  // exceeds the file there now (all of it when missing). An upper bound of the new data.
  static uint64_t MissingBytes(const std::string& root, const std::string& rel, RingBuffer& seedBytes);

  struct Queued {
    tovrek::Ref<CPacketBase> order;
    CInetAddr from;
  };

  INodeServices& m_Node;
  IDeployStarter* const m_pDeploy;
  const CSyncRoots m_Roots;
  FreeSpaceProbe m_FreeSpace;
  SyncSpaceRule m_Space;
  uint32_t m_nFailurePauseMs = 3000;

  tovrek::Mutex m_QueueMutex;
  std::condition_variable m_QueueEvent;  // waits on m_QueueMutex.native()
  std::deque<Queued> m_Queue GUARDED_BY(m_QueueMutex);
  bool m_bStop GUARDED_BY(m_QueueMutex) = false;
  bool m_bHold GUARDED_BY(m_QueueMutex) = false;
  bool m_bWorkerStarted GUARDED_BY(m_QueueMutex) = false;
  TNetCopy* m_pCurrent GUARDED_BY(m_QueueMutex) = nullptr;  // the copy the worker runs
  std::unique_ptr<TeeThread> m_pWorker;
  std::atomic<uint32_t> m_nOrdersDone{0};
  std::unique_ptr<CLogFile> m_pLog;
};
