#pragma once
// CHostCallbackScope: marks the calling thread as being inside the host's callback for
// as long as the scope lives. Whoever calls the host callback holds one, so an export the
// host calls from inside its callback can tell, and refuse what would wait on the very
// thread it runs on (P2PClose joins the engine's threads).
//
// Threads: per thread (a thread-local depth); nesting is allowed.

class CHostCallbackScope {
 public:
  CHostCallbackScope();
  ~CHostCallbackScope();
  CHostCallbackScope(const CHostCallbackScope&) = delete;
  CHostCallbackScope& operator=(const CHostCallbackScope&) = delete;

  // True while the calling thread is inside a host callback.
  static bool Active();
};
