#pragma once
// TovrekDownLoadTask: the download task of the engine. It runs a runtime task
// ("TovRek_<n>", its own thread and queue) that restores the save directory, then drives
// the game from five repeating timers on the engine's timer service: buffer maintenance
// (which fetches the seed while there is none and notices completion), partner and member
// maintenance, the tracker heartbeat and the scheduler. Received packets and fetched
// seeds reach it as messages posted by the node (node/net_packet_msg.h).
//
// It reaches the node only through INodeServices and its buffer manager only through
// ITaskBuffer, never through the node object itself. Its thread builds the swarm pieces
// (members, partners, scheduler) at start and wires them, with the game buffer manager,
// through one SwarmParts record; received packets go to them by type.
//
// Threads: Start, Pause, Stop, StartThread, StopThread and Shutdown come from host threads
// (through the download manager); they touch only the status, the timer handles (under
// m_TimerMutex) and the thread. Everything else runs on the task thread. Timer expiries
// carry the timer's generation, and the runtime drops stale ones before they reach the
// task, so a deleted timer never calls into a task that went away.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/engine_task.h"
#include "runtime/inet_addr.h"
#include "runtime/tee_msg.h"
#include "runtime/tee_timer.h"
#include "runtime/thread_annotations.h"
#include "swarm/broken_addr_table.h"
#include "swarm/engine_random.h"
#include "swarm/member_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/scheduler.h"
#include "swarm/swarm_parts.h"
#include "swarm/download_task.h"
#include "swarm/task_buffer.h"

struct NetPacketRecord;

class TovrekDownLoadTask : public DownLoadTask {
 public:
  enum TimerKind { kBufferTimer, kPartnerTimer, kMemberTimer, kHeartbeatTimer, kSchedulerTimer, kTimerCount };

  // A task with members asks the tracker for peers at most this often; one without
  // members at most every kJoinAloneMs.
  static constexpr uint32_t kJoinEveryMs = 20000;
  static constexpr uint32_t kJoinAloneMs = 5000;
  // ...and under the pipelining scheduler.
  static constexpr uint32_t kPipeJoinAloneMs = 500;
  // Every this often a join goes over TCP (it gets through where UDP is filtered).
  static constexpr uint32_t kJoinOverTcpMs = 180000;
  static constexpr uint32_t kSyncSpeedEveryMs = 500;
  static constexpr uint32_t kQueueCapacity = 65535;
  // How long a stop lets the thread release its queue and end.
  static constexpr uint32_t kStopWaitMs = 5000;
  // The first join kind: the rotation then runs LEFT, RIGHT, JOIN, LEFT, ...
  static constexpr uint32_t kFirstJoinRotation = 4609;

  TovrekDownLoadTask(DownLoadManager* manager, INodeServices* node, std::string url, std::string saveDir);
  // Stops the thread when it still runs (after cancelling a running sanity check).
  ~TovrekDownLoadTask() override;

  // Set once by the manager before the task starts.
  void SetBuffer(std::unique_ptr<ITaskBuffer> buffer) { m_pBuffer = std::move(buffer); }
  ITaskBuffer* GetBufferManager() { return m_pBuffer.get(); }

  // --- lifecycle (host threads) ----------------------------------------------------------
  // Starts the thread, or resumes a paused one (status DOWNLOAD_ING).
  bool Start() override;
  // Pauses the buffer and scheduler timers (status PAUSE); members, partners and the
  // heartbeat go on. A pause asked before the thread made its timers takes effect when
  // it makes them. A finished task stays DOWNLOAD_ED (false).
  bool Pause() override;
  int Stop() override;
  int StartThread() override;
  int StopThread() override;
  int32_t GetTaskId() const override { return m_nTaskId.load(); }
  bool IsRunning() const override { return m_bIsRunning.load() && m_nTaskId.load() != -1; }
  // True when the last stop passed its bound with the thread still running: the owner must
  // then keep this task until ThreadEnd reports the end (runtime/thread_ledger.h).
  bool StopOverran() const { return m_bStopOverran.load() && !m_Task.Ended(); }
  std::shared_ptr<TeeThread::State> ThreadEnd() const { return m_Task.EndState(); }
  const std::string& ThreadName() const { return m_Task.ThreadName(); }
  // Cancels a running sanity check and stops the thread; the manager calls it before it
  // lets go of a deleted task.
  void Shutdown();

  // --- timers ----------------------------------------------------------------------------
  uint32_t GetTimerPeriod(TimerKind kind) const { return m_nPeriods[kind].load(); }
  // Changes a period; a running timer takes it at once.
  void SetTimerPeriod(TimerKind kind, uint32_t ms);
  uint32_t GetPartnerTimerPeriod() const { return GetTimerPeriod(kPartnerTimer); }
  uint32_t GetSchedulerTimerPeriod() const { return GetTimerPeriod(kSchedulerTimer); }

  // --- work of the task thread -----------------------------------------------------------
  // Asks the next name server for the seed (HTTP GET "/seed/<id>-<HASH>"). 0 when the
  // request went out, -1 otherwise (no name server, or the last request to it is still
  // unanswered and recent).
  int DownLoadGameSeed() override;
  // Asks a tracker for peers of the game, rotating the join kind. 0 when sent, -1 when
  // not registered, too soon, or without a game hash.
  int GetPeerListFromTracker() override;
  // Task thread: one join, sent to `to`.
  int SendJoin(CInetAddr to, uint32_t now);
  void AskTrackersNow();
  // The game's figures to the next tracker. 0, or -1 (not registered, no buffer).
  int SendHeartbeat();
  // Progress to the deploy requester, at most every kSyncSpeedEveryMs (the report of a
  // complete game always goes). 0 or -1.
  int ReportSyncSpeed() override;
  void ReportWriteBlocked(const std::string& file) override;
  // "MESSAGE_DEPLOY_FINISH" to the deploy requester over UDP: game id and the requester's
  // context in the header. 0 or -1 (not a deploy).
  int SendDeployFinish(uint32_t gameId) override;
  // False while `addr` is a TCP address whose connection broke in the last 30 s.
  bool IsAddrAvailable(const CInetAddr& addr, bool anyway) const override;
  // Members of the swarm known to the task, as last published by its thread (none until
  // the member manager exists).
  virtual uint32_t MemberCount() const { return PublishedMembers(); }
  // The finished game's passive partners go on downloading from the share manager; the
  // others are released. Task thread.
  void HandOverPartners() override;

  // The debug shell's partner and member tables: the task thread prints them through the
  // console (the tables belong to it). 0 when the request was posted.
  enum PrintKind : uint32_t { kPrintPartners = 1, kPrintMembers = 2 };
  static constexpr uint32_t kPrintEvent = 0x5A01;
  int PostPrint(PrintKind kind);
  // The shell's get_peer: the task thread joins at every tracker of the node now, without
  // waiting for the spacing between joins (any thread). 0 when the request was posted.
  static constexpr uint32_t kAskTrackersEvent = 0x5A02;
  static constexpr int kMaxTrackersAsked = 8;
  int PostAskTrackers();

  // The swarm pieces (task thread; null until the thread started).
  CMemberManager* GetMemberManager() { return m_pMembers.get(); }
  CPartnerManager* GetPartnerManager() { return m_pPartners.get(); }
  CScheduler* GetScheduler() { return m_pScheduler.get(); }
  const SwarmParts& Parts() const { return m_Parts; }
  uint32_t JoinRotation() const { return m_nJoinRotation; }

 private:
  static int ThreadFunction(TeeMsg* msg, void* self);
  int HandleMessage(TeeMsg* msg);
  void OnThreadStart();
  int OnTimer(TeeMsg* msg);
  void OnPacket(TeeMsg* msg);
  void OnSeed(NetPacketRecord& record, uint32_t length, const CInetAddr& from);
  void OnSocketNotice(const TeeMsg* msg);
  // The end of the thread: timers gone, final status, log line. Runs once per thread.
  void FinishThread();
  void CreateTimers();
  void DeleteTimers();
  void PublishFigures();
  // The task's scheduler asks on events (and so do the task's start-up steps).
  bool Pipelined() const;
  // Some partner's map shows a block.
  bool HasProvider() const;
  // Raises CMD_TASK_TRAFFIC: bytes received from servers and from peers, partners now.
  void ReportTraffic();
  // Builds the members, partners and scheduler once and wires them to the buffer manager.
  void BuildSwarm();
  void PublishSwarmCounts();

  static int TimerBufferMaintainProc(TeeTimer* timer, void* param);
  static int TimerPartnerMaintainProc(TeeTimer* timer, void* param);
  static int TimerMemberMaintainProc(TeeTimer* timer, void* param);
  static int TimerHeartbeatProc(TeeTimer* timer, void* param);
  static int TimerSchedulerProc(TeeTimer* timer, void* param);

  std::unique_ptr<ITaskBuffer> m_pBuffer;
  // Task thread only, once built; torn down before the buffer manager.
  SwarmParts m_Parts;
  std::unique_ptr<CEngineRandom> m_pOwnRandom;  // without a manager (tests)
  std::unique_ptr<CMemberManager> m_pMembers;
  std::unique_ptr<CPartnerManager> m_pPartners;
  std::unique_ptr<CScheduler> m_pScheduler;
  CBrokenAddrTable m_BrokenAddrs;
  std::atomic<uint32_t> m_nPeriods[kTimerCount];

  tovrek::Mutex m_TimerMutex;
  TeeTimer* m_pTimers[kTimerCount] GUARDED_BY(m_TimerMutex) = {};
  bool m_bPauseWanted GUARDED_BY(m_TimerMutex) = false;

  std::atomic<bool> m_bIsRunning{false};
  CEngineTask m_Task{"TovRek", "dl"};
  std::atomic<bool> m_bStopOverran{false};
  std::atomic<int32_t> m_nTaskId{-1};
  std::atomic<bool> m_bFinishDone{true};

  // Task thread only.
  uint32_t m_nLastSyncReport;
  uint32_t m_nLastTcpJoin;
  uint32_t m_nLastJoin = 0;
  bool m_bJoinedOnce = false;
  bool m_bReportedOnce = false;
  uint32_t m_nJoinRotation = kFirstJoinRotation;
};
