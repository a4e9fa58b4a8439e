#pragma once
// CRefObject: the one atomic reference count of the engine, behind packets, byte buffers,
// block caches and sockets. Every object starts with one reference, held by its creator;
// Release destroys the object when the last one goes. Handles of type tovrek::Ref<T> do
// the AddRef/Release pairing so that no path forgets one (tovrek::MakeRef hands out the
// creator's reference).
//
// Threads: the count is atomic, so references may be taken and dropped on any thread; what
// the object does in Destroy is its own business (sockets close their handle there). An
// object on the stack keeps its one reference and is never released.

#include <atomic>
#include <cstdint>

class CRefObject {
 public:
  CRefObject() = default;
  virtual ~CRefObject() = default;
  CRefObject(const CRefObject&) = delete;
  CRefObject& operator=(const CRefObject&) = delete;

  virtual void Destroy() { delete this; }
  virtual void Release() {
    if (DecRef()) Destroy();
  }
  void AddRef() { m_nRef.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference without destroying; true when none is left (the caller then
  // destroys the object itself).
  bool DecRef() { return m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0; }
  int32_t RefCount() const { return m_nRef.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_nRef{1};
};
