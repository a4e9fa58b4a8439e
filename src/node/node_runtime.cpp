/*
 * Holds the process's one node in an atomic pointer and runs its start-up and shutdown.
 * NodeStartup builds and configures the node completely before publishing it with a release store,
 * so CurrentNode readers on other threads see a finished node. NodeShutdown takes the pointer back
 * at once, hands the node to a closer thread through a shared ShutdownState and waits on its
 * condition variable. g_closing stays set until that thread finishes, so NodeStartup keeps
 * refusing even after the caller has stopped waiting.
 */
#include "node/node_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "node/client_peer.h"
#include "node/lock_ip.h"
#include "node/node_settings.h"
#include "runtime/system_log.h"
#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"

namespace {

constexpr uint16_t kTcpPortOffset = 10;
constexpr uint16_t kHttpPortOffset = 20;
constexpr uint32_t kTimerPeriodMs = 200;
constexpr uint32_t kLogBufferBytes = 0x80000;
constexpr int kLogLevel = LOG_ERR;

std::atomic<CClientPeer*> g_node{nullptr};
// True from the start of a shutdown until its last step, also when the caller stopped
// waiting for it.
std::atomic<bool> g_closing{false};

// Held through a shared_ptr by both the caller and the closer thread, so it lives until whichever
// of them finishes last, even when the caller returns -1 early.
struct ShutdownState {
  std::unique_ptr<CClientPeer> node;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void AddDefaultServers(CClientPeer* node, const NodeSettings& settings) {
  node->SetDefaultTrackerHosts(settings.trackers[0], settings.trackers[1]);
  // Each tracker host is added on kDefaultTrackerPorts consecutive ports starting at
  // kDefaultTrackerPort. The port loop is the outer one, so every host on the first port comes
  // before any host on the next. An address that is not valid is printed but not added.
  for (int i = 0; i < kDefaultTrackerPorts; ++i) {
    for (const std::string& host : settings.trackers) {
      if (host.empty()) continue;
      const uint16_t port = static_cast<uint16_t>(kDefaultTrackerPort + i);
      CInetAddr addr(host.c_str(), port);
      std::printf("Reg Server HostIP:%s:%d\n", addr.IpText().c_str(), port);
      if (addr.IsValid()) node->AddTracker(addr);
    }
  }
  for (const std::string& host : settings.name_servers) {
    if (host.empty()) continue;
    CInetAddr addr(host.c_str(), kDefaultNameServerPort);
    std::printf("Name Server HostIP:%s:%d\n", addr.IpText().c_str(), kDefaultNameServerPort);
    // Name servers are added only when the node has a download router.
    if (addr.IsValid() && node->DownloadRouter()) node->DownloadRouter()->AddNameServer(addr);
  }
}

void RunShutdown(std::unique_ptr<CClientPeer> node) {
  std::printf("PPClose begin\n");
  if (node) {
    // The node stops before the timer and task services are torn down, and is destroyed only after
    // them. The log closes last.
    node->Stop();
    std::printf("node datagrams received %llu dispatched %llu\n",
                static_cast<unsigned long long>(node->DatagramsReceived()),
                static_cast<unsigned long long>(node->PacketsDispatched()));
    tee_deinit_timer();
    tee_task_deinit();
    node.reset();
    CSystemLog::Instance().Close();
  }
  std::printf("PPClose OK\n");
  std::fflush(stdout);
}

}  // namespace

CClientPeer* CurrentNode() { return g_node.load(std::memory_order_acquire); }

bool NodeStartup(const char* text, uint16_t port, uint64_t clientId, uint32_t hostValue, FCallBackFunc callback,
                 NodeAttachFn attach) {
  std::printf("%s---->\n", "P2PInit");
  if (CurrentNode() || g_closing.load()) {
    std::printf("P2PInit: a node is %s in this process; P2PClose it first\n",
                CurrentNode() ? "running" : "still shutting down");
    return false;
  }
  // 0xFFFF - 20 = 65515 is the highest port accepted; it puts TCP on 65525 and HTTP on 65535.
  if (port == 0 || port > 0xFFFF - kHttpPortOffset) {
    std::printf("P2PInit: port %u leaves no room for the TCP (+%u) and HTTP (+%u) ports\n", port, kTcpPortOffset,
                kHttpPortOffset);
    return false;
  }
  // A shutdown stops the timer service; starting it here makes the next node's timers
  // work again. -1 only means it runs already.
  tee_init_timer(kTimerPeriodMs);

  std::string lockIp = ReadLockIp();
  auto node = std::make_unique<CClientPeer>(lockIp);
  std::printf("PPInit:%s \n\n", text ? text : "");
  NodeSettings settings = ApplySocketIoCache();
  CSystemLog::Instance().Init(kLogBufferBytes, kLogLevel, 0);

  // The low bit of clientId picks the feature type, and only type 0 gets the default trackers and
  // name servers.
  node->SetFetureType((clientId & 1) ? 1 : 0);
  if (node->FetureType() == 0) AddDefaultServers(node.get(), settings);
  node->SetHostValues(clientId, hostValue, callback);
  node->AddPort(port, CSysPeer::kPortUdp);
  node->AddPort(static_cast<uint16_t>(port + kTcpPortOffset), CSysPeer::kPortTcp);
  node->AddPort(static_cast<uint16_t>(port + kHttpPortOffset), CSysPeer::kPortHttp);
  node->SetPriUdpPort(port);
  if (attach) attach(node.get());

  // On failure the node is stopped and then destroyed by the unique_ptr; it is never published.
  if (node->Initialize() != 0 || node->StartTransmitter() != 0) {
    std::printf("Client Initalize Error\n");
    node->Stop();
    return false;
  }
  g_node.store(node.release(), std::memory_order_release);
  return true;
}

int32_t NodeShutdown() {
  // The exchange makes CurrentNode return null at once, and a second call finds nothing to stop.
  std::unique_ptr<CClientPeer> node(g_node.exchange(nullptr, std::memory_order_acq_rel));
  if (!node) {
    // Even with no node, the sequence prints its begin and OK lines, and the call returns 0.
    RunShutdown(nullptr);
    return 0;
  }
  // The flag is set before the closer thread exists, so no start-up can slip in between.
  g_closing.store(true);
  auto state = std::make_shared<ShutdownState>();
  state->node = std::move(node);
  std::thread closer;
  try {
    closer = std::thread([state] {
      RunShutdown(std::move(state->node));
      g_closing.store(false);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->cv.notify_all();
    });
  } catch (...) {
    // No thread for it: the caller's thread runs the sequence.
    RunShutdown(std::move(state->node));
    g_closing.store(false);
    return 0;
  }
  bool finished;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate form handles spurious wakeups and returns whether done became true within the
    // wait.
    finished = state->cv.wait_for(lock, std::chrono::milliseconds(kNodeShutdownWaitMs), [&] { return state->done; });
  }
  if (finished) {
    closer.join();
    return 0;
  }
  // The detached closer owns both the node and the shared state, so nothing it uses is freed when
  // this call returns.
  closer.detach();
  return -1;
}
