#include "api/engine.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "node/host_callback_scope.h"
#include "runtime/console_sink.h"
#include "runtime/no_destructor.h"
#include "runtime/tee_task.h"

namespace tovrek::api {

CEngine& CEngine::Instance() {
  // Never destroyed: a shutdown that overran may still finish after main returned.
  static NoDestructor<CEngine> engine;
  return *engine;
}

void CEngine::SetTickSourceForTests(CTimerService::TickSource source) {
  tovrek::MutexLock lock(&m_Mutex);
  m_TickSource = source;
}

void CEngine::EnableTracker(const TrackerSetup& setup, CEngineLife::TrackerHttpFactory makeHttp) {
  tovrek::MutexLock lock(&m_Mutex);
  m_pTrackerSetup = std::make_unique<TrackerSetup>(setup);
  m_MakeTrackerHttp = std::move(makeHttp);
}

void CEngine::DisableTracker() {
  tovrek::MutexLock lock(&m_Mutex);
  m_pTrackerSetup.reset();
  m_MakeTrackerHttp = nullptr;
}

std::shared_ptr<CEngineLife> CEngine::Enter() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_pLife;
}

bool CEngine::Start(const char* text, uint16_t port, uint64_t clientId, uint32_t hostValue, FCallBackFunc callback) {
  TEE_CONSOLE("%s---->\n", "P2PInit");
  tovrek::MutexLock lifecycle(&m_LifecycleMutex);
  CTimerService::TickSource source;
  std::optional<TrackerSetup> tracker;
  CEngineLife::TrackerHttpFactory makeHttp;
  {
    tovrek::MutexLock lock(&m_Mutex);
    if (m_pLife || m_bClosing) {
      TEE_CONSOLE("P2PInit: a node is %s in this process; P2PClose it first\n",
                  m_pLife ? "running" : "still shutting down");
      return false;
    }
    source = m_TickSource;
    ReleaseEndedLocked();
    if (m_pTrackerSetup) {
      tracker = *m_pTrackerSetup;
      makeHttp = m_MakeTrackerHttp;
    }
  }
  auto life = std::make_shared<CEngineLife>(source);
  if (tracker) life->EnableTracker(*tracker, std::move(makeHttp));
  if (!life->Start(text, port, clientId, hostValue, callback)) return false;
  tovrek::MutexLock lock(&m_Mutex);
  m_pLife = std::move(life);
  return true;
}

void CEngine::ReleaseEndedLocked() {
  // A kept life goes once the threads that overran its shutdown have ended.
  std::erase_if(m_Kept, [](const std::shared_ptr<CEngineLife>& life) { return life->ThreadsEnded(); });
}

int32_t CEngine::Close() {
  // The shutdown joins the engine's threads; run on one of them it would wait for itself.
  if (CHostCallbackScope::Active() || tee_task_current_id() != 0) {
    TEE_CONSOLE("P2PClose refused: called from inside a host callback or an engine thread\n");
    return kCloseRefused;
  }
  tovrek::MutexLock lifecycle(&m_LifecycleMutex);
  std::shared_ptr<CEngineLife> life;
  {
    tovrek::MutexLock lock(&m_Mutex);
    life = std::move(m_pLife);
    m_pLife.reset();
    if (life) m_bClosing = true;
  }
  if (!life) {
    TEE_CONSOLE("PPClose begin\n");
    TEE_CONSOLE("PPClose OK\n");
    return 0;
  }

  struct Shutdown {
    std::shared_ptr<CEngineLife> life;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Shutdown>();
  state->life = std::move(life);
  // Runs the sequence and lets go of the life; the thread owns it until then, so a
  // shutdown that overruns the wait below still has everything it touches.
  auto run = [this, state] {
    const bool ended = state->life->Shutdown();
    if (!ended) {
      tovrek::MutexLock lock(&m_Mutex);
      m_Kept.push_back(state->life);
    }
    // Freed before a new start may begin, so two lives never overlap.
    state->life.reset();
    {
      tovrek::MutexLock lock(&m_Mutex);
      m_bClosing = false;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  };
  std::thread closer;
  try {
    closer = std::thread(run);
  } catch (...) {
    // No thread for it: the caller's thread runs the sequence.
    run();
    return 0;
  }
  bool finished;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    finished = state->cv.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs), [&] { return state->done; });
  }
  if (finished) {
    closer.join();
    return 0;
  }
  closer.detach();
  return -1;
}

}  // namespace tovrek::api
