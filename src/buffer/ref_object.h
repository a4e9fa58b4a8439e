#pragma once
// CRefObject: the atomic reference count behind every socket object. The creator holds the
// first reference; Release destroys the object when the last one goes. Handles of type
// tovrek::Ref<T> do the AddRef/Release pairing so that no path forgets one.
//
// Threads: the count is atomic, so references may be taken and dropped on any thread; what
// the object does in Destroy is its own business (sockets close their handle there).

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
    if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) Destroy();
  }
  void AddRef() { m_nRef.fetch_add(1, std::memory_order_relaxed); }
  int32_t RefCount() const { return m_nRef.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_nRef{1};
};
