#pragma once
// CTaskHandleTable: the task handles the host holds, mapped to the tasks they stand for.
// A handle is an opaque number drawn from a process-wide counter and never reused, so a
// handle of a deleted task, of an earlier engine life or one the host made up is simply
// not found: every task export looks its handle up here before it touches anything, and
// answers an unknown handle with its documented failure value.
//
// Threads: any; one mutex guards the map. Find hands out shared ownership, so a task that
// is removed while an export still uses it stays alive until that export returns. Owned
// by the engine life; the download manager registers and removes its tasks.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "node/host_task.h"
#include "runtime/thread_annotations.h"

class CTaskHandleTable {
 public:
  using Handle = void*;

  CTaskHandleTable() = default;
  CTaskHandleTable(const CTaskHandleTable&) = delete;
  CTaskHandleTable& operator=(const CTaskHandleTable&) = delete;

  // A new handle for the task; null for a null task.
  Handle Register(std::shared_ptr<IHostTask> task);
  // The task of a handle, null when the handle is unknown (or was removed).
  std::shared_ptr<IHostTask> Find(Handle handle);
  // The handle of a registered task, null when it is not registered.
  Handle HandleOf(const IHostTask* task);
  // Forgets the handle; false when it was unknown.
  bool Remove(Handle handle);
  // Forgets every handle (the engine's shutdown, after the download manager stopped).
  void Clear();
  size_t Size();

 private:
  tovrek::Mutex m_Mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<IHostTask>> m_Tasks GUARDED_BY(m_Mutex);
};
