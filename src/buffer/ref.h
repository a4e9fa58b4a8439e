#pragma once
// Ref<T>: an owning handle to an object with its own atomic reference count (buffers,
// packets, sockets, seeds). Copying the handle adds a reference, destroying it releases one,
// so no path can forget a Release. The object decides how it is destroyed (its Release).
//
// T provides AddRef(), Release() and RefCount(). Handles are not synchronised themselves:
// one handle is used by one thread; the count behind it is atomic, so different handles on
// different threads may share one object.

#include <utility>

namespace tovrek {

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null handle
  ~Ref() { reset(); }

  // Takes over a reference the caller already holds (for instance a freshly built object).
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own to an object someone else keeps alive.
  static Ref Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }

  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& o) noexcept : p_(o.Detach()) {}  // NOLINT(google-explicit-constructor): upcast
  template <class U>
  Ref(const Ref<U>& o) : p_(o.get()) {  // NOLINT(google-explicit-constructor): upcast
    if (p_) p_->AddRef();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the reference to the caller (a queue that releases it later); the handle is null.
  T* Detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

 private:
  T* p_ = nullptr;
};

// Builds a T and returns the one handle on it: the creator's reference every counted
// object starts with (CRefObject).
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace tovrek
