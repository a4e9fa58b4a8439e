#include "node/speed_limiter.h"

#include "runtime/color_print.h"
#include "runtime/console_sink.h"

void CSpeedLimiter::SetRunningCounter(RunningCountFn fn, void* ctx) {
  m_pRunningCtx.store(ctx, std::memory_order_relaxed);
  m_pRunning.store(fn, std::memory_order_release);
}

void CSpeedLimiter::SetSpeedLimit(uint32_t down, uint32_t up) {
  m_nDownLimit.store(down, std::memory_order_relaxed);
  m_nUpLimit.store(up, std::memory_order_relaxed);
  if (tovrek::ConsoleIsOpenFast()) {
    ColorPrint(TEE_COLOR_RED, "====================Set Speed Limiter D:%u U:%u====================\n", down, up);
  }
}

uint32_t CSpeedLimiter::Scale(uint32_t limit) const {
  if (limit == 0) return 0;
  RunningCountFn fn = m_pRunning.load(std::memory_order_acquire);
  uint32_t running = fn ? fn(m_pRunningCtx.load(std::memory_order_relaxed)) : 0;
  if (running > kMaxScaledTasks) running = kMaxScaledTasks;
  if (running < 2) return limit;
  // 64-bit so a limit near 4 GB/s does not wrap; the result saturates instead.
  uint64_t scaled = uint64_t{limit} + uint64_t{running - 1} * (limit / 10);
  return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

void CSpeedLimiter::OnTick() { m_nUpBudget.store(Scale(GetUpLimit()) / kTicksPerSecond, std::memory_order_relaxed); }

bool CSpeedLimiter::MayUpload(uint32_t* budget) const {
  if (GetUpLimit() == 0) {
    if (budget) *budget = 0;
    return true;
  }
  uint32_t left = GetUploadBudget();
  if (budget) *budget = left;
  return left != 0;
}

void CSpeedLimiter::ChargeUpload(uint32_t bytes) {
  if (GetUpLimit() == 0) return;
  uint32_t left = m_nUpBudget.load(std::memory_order_relaxed);
  // A refill may land between load and store; losing one charge to it is harmless, and a
  // compare-exchange keeps two spenders from both taking the same bytes.
  while (!m_nUpBudget.compare_exchange_weak(left, left > bytes ? left - bytes : 0, std::memory_order_relaxed)) {
  }
}
