#include "node/task_handle_table.h"

#include <atomic>

namespace {

// Handles look like aligned addresses to a host that prints them, and they are never
// reused within the process, whichever engine life made them.
constexpr uintptr_t kHandleStep = 16;
std::atomic<uintptr_t> g_nextHandle{0x7A5C0000};

}  // namespace

CTaskHandleTable::Handle CTaskHandleTable::Register(std::shared_ptr<IHostTask> task) {
  if (!task) return nullptr;
  const uintptr_t key = g_nextHandle.fetch_add(kHandleStep, std::memory_order_relaxed);
  tovrek::MutexLock lock(&m_Mutex);
  m_Tasks.emplace(key, std::move(task));
  return reinterpret_cast<Handle>(key);
}

std::shared_ptr<IHostTask> CTaskHandleTable::Find(Handle handle) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Tasks.find(reinterpret_cast<uintptr_t>(handle));
  return it == m_Tasks.end() ? nullptr : it->second;
}

CTaskHandleTable::Handle CTaskHandleTable::HandleOf(const IHostTask* task) {
  if (!task) return nullptr;
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [key, value] : m_Tasks) {
    if (value.get() == task) return reinterpret_cast<Handle>(key);
  }
  return nullptr;
}

bool CTaskHandleTable::Remove(Handle handle) {
  std::shared_ptr<IHostTask> gone;  // released outside the lock: a task's destructor may be long
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Tasks.find(reinterpret_cast<uintptr_t>(handle));
  if (it == m_Tasks.end()) return false;
  gone = std::move(it->second);
  m_Tasks.erase(it);
  return true;
}

void CTaskHandleTable::Clear() {
  std::unordered_map<uintptr_t, std::shared_ptr<IHostTask>> gone;
  tovrek::MutexLock lock(&m_Mutex);
  gone.swap(m_Tasks);
}

size_t CTaskHandleTable::Size() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Tasks.size();
}
