#pragma once
// Threads of this process, for tests that check nothing is left behind. The first call
// starts and joins a throwaway thread: ThreadSanitizer starts a background thread of its
// own with the first thread a process creates, and it must not count as left behind.

#include <dirent.h>

#include <thread>

namespace tovrek::test {

inline int CountThreads() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace tovrek::test
