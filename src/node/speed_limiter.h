#pragma once
// CSpeedLimiter: the node's shared speed budget. It holds the download and upload limits
// (bytes per second, 0 = unlimited), scales them with the number of running downloads,
// hands the scheduler its download share per 200 ms tick and keeps the upload budget that
// the node's limiter timer refills every 200 ms and the buffer managers spend.
//
// Threads: the limits are written by host threads and read by task threads; the budget is
// refilled on the timer thread and spent on task threads. Every word is a relaxed atomic:
// a reader may see a value one tick old, which the budget tolerates. Owned by the node.

#include <atomic>
#include <cstdint>

class CSpeedLimiter {
 public:
  // Number of download tasks in DOWNLOAD_ING; none installed counts as 0.
  using RunningCountFn = uint32_t (*)(void* ctx);

  static constexpr uint32_t kTicksPerSecond = 5;  // the limiter timer runs every 200 ms
  static constexpr uint32_t kMaxScaledTasks = 5;

  CSpeedLimiter() = default;
  CSpeedLimiter(const CSpeedLimiter&) = delete;
  CSpeedLimiter& operator=(const CSpeedLimiter&) = delete;

  void SetRunningCounter(RunningCountFn fn, void* ctx);

  // Stores both limits and prints the red "Set Speed Limiter" line.
  void SetSpeedLimit(uint32_t down, uint32_t up);
  uint32_t GetDownLimit() const { return m_nDownLimit.load(std::memory_order_relaxed); }
  uint32_t GetUpLimit() const { return m_nUpLimit.load(std::memory_order_relaxed); }

  // 0 for 0; otherwise the limit raised by a tenth for every running download beyond the
  // first (at most five counted), so several downloads together may go a little faster.
  uint32_t Scale(uint32_t limit) const;
  // The most the scheduler may request in one 200 ms tick; 0 means no limit.
  uint32_t GetDownloadShare() const { return Scale(GetDownLimit()) / kTicksPerSecond; }

  // The limiter timer's work: a fresh upload budget for the next 200 ms.
  void OnTick();
  // With an upload limit: *budget = bytes left in this tick, true when that is not 0.
  // Without one: *budget = 0 and true.
  bool MayUpload(uint32_t* budget) const;
  // Spends bytes of the budget (never below 0); nothing without an upload limit.
  void ChargeUpload(uint32_t bytes);
  uint32_t GetUploadBudget() const { return m_nUpBudget.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_nDownLimit{0};
  std::atomic<uint32_t> m_nUpLimit{0};
  std::atomic<uint32_t> m_nUpBudget{0};
  std::atomic<RunningCountFn> m_pRunning{nullptr};
  std::atomic<void*> m_pRunningCtx{nullptr};
};
