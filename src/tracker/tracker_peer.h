#pragma once
// CTrackerPeer: the embedded tracker as the node sees it. It owns the peer table and the
// protocol handlers, runs them on a task of its own, and answers on the node's sockets:
// the node's dispatch hands it tracker-protocol packets (DispatchPacket, on the
// transmitter's loop thread), which it only parses and posts to its task. Its heartbeat
// timer (10 s, on the engine's timer service) drives the upstream registration, the alive
// reports and the table's maintenance.
//
// HTTP requests for the tracker go to the handler set with SetHttpHandler (announce,
// scrape, pages); without one they are refused.
//
// Threads: DispatchPacket/DispatchHttpPacket on the loop thread; Start, Stop on the thread
// that starts and shuts down the engine life; Table() and AddOwnShare from any thread.
// Ownership: owned by the engine life; it must outlive nothing but the node's use of it
// (Stop runs before the node stops and after the managers above stopped).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string_view>

#include "node/node_services.h"
#include "node/tracker_router.h"
#include "runtime/engine_task.h"
#include "runtime/tee_msg.h"
#include "runtime/tee_timer.h"
#include "tracker/peer_manager.h"
#include "tracker/tracker_protocol.h"
#include "tracker/tracker_setup.h"

struct TeeTask;

// The tracker's HTTP side (announce, scrape, status pages, static files).
class ITrackerHttpHandler {
 public:
  virtual ~ITrackerHttpHandler() = default;
  virtual int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                                 const CInetAddr& local) = 0;
};

class CTrackerPeer : public ITrackerRouter {
 public:
  static constexpr uint32_t kHeartbeatMs = 10000;
  static constexpr uint32_t kQueueLength = 1000;
  static constexpr uint32_t kDrainWaitMs = 2000;

  CTrackerPeer(INodeServices& node, TrackerSetup setup);
  // The node it runs in (its engine context holds the life's disk threads).
  INodeServices& Node() { return m_Node; }
  ~CTrackerPeer() override;
  CTrackerPeer(const CTrackerPeer&) = delete;
  CTrackerPeer& operator=(const CTrackerPeer&) = delete;

  // Creates the tracker's task and heartbeat timer. 0 or -1.
  int Start();

  // ITrackerRouter
  int DispatchPacket(CBaseSocket* connection, const uint8_t* data, uint32_t len, const CInetAddr& from,
                     const CInetAddr& local, int protocol) override;
  int DispatchHttpPacket(CHttpSocket* connection, std::string_view firstLine, const CInetAddr& remote,
                         const CInetAddr& local) override;
  void Maintain() override;
  void Stop() override;
  // One heartbeat now, on the tracker's task (any thread): a tracker with an upstream
  // registers as soon as the node's sockets are up rather than a heartbeat later.
  void BeatNow();

  // Not owned; set before the node starts routing (or null).
  void SetHttpHandler(ITrackerHttpHandler* handler) { m_pHttp.store(handler, std::memory_order_release); }

  CPeerManager& Table() { return m_Table; }
  const TrackerSetup& Setup() const { return m_Setup; }
  CTrackerProtocol& Protocol() { return m_Protocol; }
  uint32_t TaskId() const { return m_nTaskId; }

  // The node itself holds a shared game: it enters the game's channel as a finished
  // server, so joiners of this tracker find it. 0 or -1.
  int AddOwnShare(const uint8_t gameHash[20], uint64_t totalLength);

  // Packets handled on the task, and parsed packets dropped (switches, full queue, parse
  // failures).
  uint64_t Handled() const { return m_nHandled.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return m_nDropped.load(std::memory_order_relaxed); }

 private:
  class Output;
  static int TaskBody(TeeMsg* msg, void* self);
  static int HeartbeatFired(TeeTimer* timer, void* self);
  void OnPacket(TeeMsg* msg);
  void OnHeartbeat();
  int PostEvent(uint32_t event);

  INodeServices& m_Node;
  const TrackerSetup m_Setup;
  CPeerManager m_Table;
  CTrackerProtocol m_Protocol;
  std::atomic<ITrackerHttpHandler*> m_pHttp{nullptr};
  uint32_t m_nTaskId = 0;
  CEngineTask m_Task{"tTrackerPeer", "tracker"};
  tovrek::Mutex m_TaskMutex;  // held briefly by the loop thread to post
  std::shared_ptr<TeeTask> m_pTask GUARDED_BY(m_TaskMutex);  // m_Task's record while it takes packets
  TeeTimer* m_pHeartbeat = nullptr;
  std::atomic<bool> m_bStopping{false};
  std::atomic<uint64_t> m_nHandled{0};
  std::atomic<uint64_t> m_nDropped{0};
};
