#pragma once
// CEngine: the library's one engine. It holds the running life (api/engine_life.h), which
// owns the node, the managers, the timer service, the engine context and the task handle
// table; the 30 exports reach all of them through here and nowhere else.
//
// Lifecycle: Start builds a life (P2PInit); Close takes it away at once, so exports that
// come later are refused, and runs the shutdown sequence on a thread of its own, waiting
// for it at most 5000 ms (P2PClose). A shutdown that overruns goes on in the background
// with the life owned by its thread; a life one of whose threads had not ended is kept as
// long as that thread runs (looked at on the next Start) rather than freed under it. A
// new Start is refused while a life runs or a shutdown is still going on. After a completed Close the next
// Start builds everything anew, timers included.
//
// Threads: Start and Close come from host threads; Close called from inside a host
// callback (or any engine task thread) fails fast with kCloseRefused instead of waiting on
// itself. Enter may be called from any thread. The engine itself is never destroyed.

#include <cstdint>
#include <memory>
#include <vector>

#include "api/engine_life.h"
#include "runtime/thread_annotations.h"
#include "runtime/timer_service.h"
#include "tovrek/tovrek.h"

namespace tovrek::api {

class CEngine {
 public:
  static constexpr uint32_t kShutdownWaitMs = 5000;
  // P2PClose's result when it is called where it would wait on its own thread.
  static constexpr int32_t kCloseRefused = TOVREK_CLOSE_REFUSED;

  static CEngine& Instance();

  // P2PInit: true when the node runs.
  bool Start(const char* text, uint16_t port, uint64_t clientId, uint32_t hostValue, FCallBackFunc callback);
  // P2PClose: 0 when the shutdown finished within 5000 ms (also when there was no node),
  // -1 when it goes on in the background, kCloseRefused (nothing done) from inside a host
  // callback or an engine thread.
  int32_t Close();
  // The running life for the length of one export call; null when there is no node or its
  // shutdown has begun.
  std::shared_ptr<CEngineLife> Enter();

  // Tests drive the timers of the next lives by hand (CTimerService::Tick).
  void SetTickSourceForTests(CTimerService::TickSource source);
  // Tests: the next lives run the embedded tracker with `setup` instead of the one the
  // settings describe; DisableTracker goes back to the settings. Lives already running
  // keep theirs.
  void EnableTracker(const TrackerSetup& setup, CEngineLife::TrackerHttpFactory makeHttp = {});
  void DisableTracker();

  // Only Instance makes one (public for the never-destroyed holder it lives in).
  CEngine() = default;
  CEngine(const CEngine&) = delete;
  CEngine& operator=(const CEngine&) = delete;

 private:
  // Serialises Start and Close; never taken by Enter.
  tovrek::Mutex m_LifecycleMutex;
  tovrek::Mutex m_Mutex;
  std::shared_ptr<CEngineLife> m_pLife GUARDED_BY(m_Mutex);
  // Frees the kept lives whose threads have all ended since.
  void ReleaseEndedLocked() REQUIRES(m_Mutex);
  // Lives a thread of which had not ended when their shutdown finished: kept until it has
  // (looked at on the next Start).
  std::vector<std::shared_ptr<CEngineLife>> m_Kept GUARDED_BY(m_Mutex);
  bool m_bClosing GUARDED_BY(m_Mutex) = false;
  CTimerService::TickSource m_TickSource GUARDED_BY(m_Mutex) = CTimerService::TickSource::kPeriodic;
  std::unique_ptr<TrackerSetup> m_pTrackerSetup GUARDED_BY(m_Mutex);
  CEngineLife::TrackerHttpFactory m_MakeTrackerHttp GUARDED_BY(m_Mutex);
};

// Shorthand for the exports.
inline std::shared_ptr<CEngineLife> EnterEngine() { return CEngine::Instance().Enter(); }

}  // namespace tovrek::api
