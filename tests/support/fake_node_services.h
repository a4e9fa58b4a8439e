#pragma once
// A stand-in node for tests of components that talk to the node through INodeServices: it
// records what is sent and reported, answers host notifications with a set value, and
// gives a timer service driven by hand (Tick), a speed limiter and a context of its own.
// Thread-safe, since the component under test calls it from its own task threads.

#include <mutex>
#include <string>
#include <vector>

#include "node/node_services.h"
#include "node/speed_limiter.h"
#include "runtime/timer_service.h"

namespace tovrek::test {

class FakeNodeServices : public INodeServices {
 public:
  struct Sent {
    uint16_t type;
    CInetAddr to;
    int protocol;
  };
  struct HostEvent {
    uint32_t code;
    int32_t len;
    int32_t key;
  };

  FakeNodeServices() { timers_.Init(200, CTimerService::TickSource::kManual); }
  ~FakeNodeServices() override { timers_.Deinit(); }

  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    if (!packet) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({packet->nType, to, protocol});
    return 0;
  }
  PeerRecord OwnRecord() override { return self_; }
  CInetAddr NextTrackerAddr() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return trackers_.empty() ? CInetAddr() : trackers_[rotation_++ % trackers_.size()];
  }
  int ReportSpeed(const uint8_t*, uint64_t, uint16_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++speedReports_;
    return 0;
  }
  int NotifyHost(uint32_t code, void*, int32_t len, int32_t key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({code, len, key});
    return hostResult_;
  }
  CTimerService& TimerService() override { return timers_; }
  CSpeedLimiter& SpeedLimiter() override { return limiter_; }
  std::string SeedFolderPath() const override { return seedFolder_; }
  tovrek::node::EngineContext& Context() override { return context_; }

  // --- test side -------------------------------------------------------------------------
  void AddTracker(const CInetAddr& addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    trackers_.push_back(addr);
  }
  void SetHostResult(int result) { hostResult_ = result; }
  void SetSeedFolder(std::string folder) { seedFolder_ = std::move(folder); }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<HostEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int speedReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return speedReports_;
  }

 private:
  std::mutex mutex_;
  CTimerService timers_;
  CSpeedLimiter limiter_;
  tovrek::node::EngineContext context_;
  PeerRecord self_{};
  std::string seedFolder_ = "seed";
  std::vector<CInetAddr> trackers_;
  size_t rotation_ = 0;
  std::vector<Sent> sent_;
  std::vector<HostEvent> events_;
  int speedReports_ = 0;
  std::atomic<int> hostResult_{0};
};

}  // namespace tovrek::test
