#pragma once
// CEngineLife: everything one P2PInit builds and the matching P2PClose takes down: the
// engine context, the timer service, the task handle table, the managers of the layers
// above the node, and the node itself. The shutdown order is written here once:
//
//   1. (the engine has already stopped handing this life to exports)
//   2. the upper managers stop: download manager, share manager, sync machinery, embedded
//      tracker; each works off its queued messages, releasing what they hold, and keeps
//      answering the node's lookups (with "none") until the node has stopped;
//   3. the node stops: its limiter timer, the transmitter with every socket, the node
//      task (after it worked off its queue), its check timer;
//   4. the handle table forgets its tasks, the timer service stops, tasks left in the task
//      table are ended, the system log is closed.
//
// Every thread the life starts is entered in the context's thread ledger
// (runtime/thread_ledger.h); shutdown waits for all of them. A thread that overran its
// stop bound may still run code of this life. Shutdown reports that, and the engine then
// keeps the life instead of freeing it under that thread, until ThreadsEnded says so.
//
// Threads: Start runs on the host thread of P2PInit, Shutdown on the engine's shutdown
// thread; the accessors may be used from any thread while the life is held. Owned by the
// engine (api/engine.h) through shared ownership: an export holds the life for the length
// of its call.

#include <cstdint>
#include <functional>
#include <memory>

#include "node/download_router.h"
#include "node/engine_context.h"
#include "node/share_router.h"
#include "node/sync_handler.h"
#include "node/task_handle_table.h"
#include "node/tracker_router.h"
#include "share/share_file_mng.h"
#include "runtime/timer_service.h"
#include "tracker/tracker_peer.h"
#include "tracker/tracker_setup.h"
#include "tovrek/tovrek.h"

class CClientPeer;
class CSyncControl;
class DownLoadManager;

namespace tovrek::api {

class CEngineLife {
 public:
  static constexpr uint16_t kTcpPortOffset = 10;
  static constexpr uint16_t kHttpPortOffset = 20;
  static constexpr uint32_t kTimerPeriodMs = 200;
  // After every part stopped (each within its own bound), how long the life still waits
  // for threads of its ledger that have not ended yet.
  static constexpr uint32_t kThreadsWaitMs = 1000;
  // Disk jobs still running when the tasks are gone (one block read or write each).
  static constexpr uint32_t kDiskStopMs = 2000;

  explicit CEngineLife(CTimerService::TickSource tickSource = CTimerService::TickSource::kPeriodic);
  // Frees what is left; Shutdown must have run when Start succeeded.
  ~CEngineLife();
  CEngineLife(const CEngineLife&) = delete;
  CEngineLife& operator=(const CEngineLife&) = delete;

  // Makes the next Start run the embedded tracker with `setup` instead of the one the
  // settings describe (api/embedded_tracker.h). `makeHttp`, when given, builds the
  // tracker's HTTP side once the tracker exists; the life owns it. Before Start.
  using TrackerHttpFactory = std::function<std::unique_ptr<ITrackerHttpHandler>(CTrackerPeer&)>;
  void EnableTracker(const TrackerSetup& setup, TrackerHttpFactory makeHttp = {});

  // The start-up sequence of P2PInit. true when the node runs; on false everything that
  // was started has been stopped again.
  bool Start(const char* text, uint16_t port, uint64_t clientId, uint32_t hostValue, FCallBackFunc callback);
  // The shutdown sequence (see above). true when no thread of this life runs any more, so
  // the life may be freed.
  bool Shutdown();
  // After a Shutdown that overran: true once every thread of the life has ended, so the
  // life may be freed after all.
  bool ThreadsEnded() { return m_Context.threads.WaitAll(0); }

  CClientPeer* Node() { return m_pNode.get(); }
  CTimerService& Timers() { return *m_pTimers; }
  tovrek::node::EngineContext& Context() { return m_Context; }
  CTaskHandleTable& Handles() { return m_Handles; }
  // The share manager with the operations the share exports use; null before Start.
  CShareFileMng* ShareManager() { return m_pShareMng; }
  // The managers; null until their layers exist in this build.
  IDownloadRouter* Downloads() { return m_pDownloads.get(); }
  // The same download manager with the operations the task exports use.
  DownLoadManager* DownloadManager() { return m_pDownloadMng; }
  IShareRouter* Shares() { return m_pShares.get(); }
  // The LAN sync and deploy control (P2PSyncGameTo, P2PDeployGameTo); null before Start.
  CSyncControl* Sync() { return m_pSyncControl; }
  // The embedded tracker; null when the settings leave it off. P2PAddShareFile
  // enters the node in a shared game's channel through it.
  CTrackerPeer* Tracker() { return m_pTrackerPeer; }
  // P2PAddShareFile's step after the share manager took a game: the node enters the game's
  // channel of its own tracker as a holder. 0, or -1 without a tracker.
  int EnterOwnShare(const uint8_t gameHash[20], uint64_t totalLength) {
    return m_pTrackerPeer ? m_pTrackerPeer->AddOwnShare(gameHash, totalLength) : -1;
  }

 private:
  void AddDefaultServers(const std::string (&trackers)[2], const std::string (&nameServers)[2]);
  bool StopAll();
  // Builds the LAN sync control and hands it the share manager's block requests.
  void StartSync();
  // Builds and starts the embedded tracker of EnableTracker. false when it did not start.
  bool StartTracker();

  // Destroyed bottom-up: the node first (it points at everything above it), the context
  // last.
  tovrek::node::EngineContext m_Context;
  std::unique_ptr<CTimerService> m_pTimers;
  const CTimerService::TickSource m_TickSource;
  CTaskHandleTable m_Handles;
  std::unique_ptr<IDownloadRouter> m_pDownloads;
  DownLoadManager* m_pDownloadMng = nullptr;  // m_pDownloads, typed
  std::unique_ptr<IShareRouter> m_pShares;
  std::unique_ptr<ITrackerRouter> m_pTracker;
  CTrackerPeer* m_pTrackerPeer = nullptr;  // m_pTracker, typed
  std::unique_ptr<TrackerSetup> m_pTrackerSetup;
  TrackerHttpFactory m_MakeTrackerHttp;
  std::unique_ptr<ITrackerHttpHandler> m_pTrackerHttp;  // outlives the node's use of it
  // What a deploy order starts its download with; m_pSync's target uses it, so it goes
  // after that.
  std::unique_ptr<class CDeployStarter> m_pDeployStarter;
  std::unique_ptr<ISyncHandler> m_pSync;
  CSyncControl* m_pSyncControl = nullptr;  // m_pSync, typed
  // What the share heartbeat asks of the node; the share manager no longer uses it once
  // stopped, so it may go before the manager.
  std::unique_ptr<IShareNodeState> m_pShareState;
  CShareFileMng* m_pShareMng = nullptr;  // m_pShares, typed
  std::unique_ptr<CClientPeer> m_pNode;
  bool m_bStarted = false;
  bool m_bStopped = false;
};

}  // namespace tovrek::api
