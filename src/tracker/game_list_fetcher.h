#pragma once
// CGameListFetcher: fetches the game list from the content-management host (a setting of
// the deployment; there is no built-in host name) with "GET /private/soft/
// GetResourceList.ashx", stores the body as "GameInfo.xml" in the program directory
// (crash-safe whole-file write) and hands the parsed list to the caller.
//
// The fetch blocks on the network, so it runs on a thread of its own, one fetch at a
// time; a request while one runs is refused. Every wait is bounded (connect, whole fetch),
// the answer must say 200 and carry a Content-Length of at most CGameList::kMaxBytes.
//
// Threads: Start and Stop from any thread; the callback runs on the fetch thread.
// Ownership: Stop (also run by the destructor) joins the thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/thread_annotations.h"
#include "tracker/game_list.h"

class CGameListFetcher {
 public:
  static constexpr uint16_t kDefaultPort = 8001;
  static constexpr const char* kPath = "/private/soft/GetResourceList.ashx";
  static constexpr int kTimeoutMs = 10000;

  using OnList = std::function<void(std::unique_ptr<CGameList>)>;

  CGameListFetcher(std::string host, uint16_t port, std::string programDir, OnList onList)
      : m_strHost(std::move(host)), m_nPort(port), m_strDir(std::move(programDir)), m_OnList(std::move(onList)) {}
  ~CGameListFetcher() { Stop(); }
  CGameListFetcher(const CGameListFetcher&) = delete;
  CGameListFetcher& operator=(const CGameListFetcher&) = delete;

  // Starts a fetch; false when one is running, no host is set or stopping.
  bool Start();
  void Stop();

  // One blocking fetch of `path` from host:port; the body, or false. Exposed for tests.
  static bool FetchBody(const std::string& host, uint16_t port, const std::string& path, int timeoutMs,
                        std::string* body);

 private:
  void Run();

  const std::string m_strHost;
  const uint16_t m_nPort;
  const std::string m_strDir;
  const OnList m_OnList;
  tovrek::Mutex m_Mutex;
  std::thread m_Thread GUARDED_BY(m_Mutex);
  std::atomic<bool> m_bBusy{false};
  bool m_bStopped GUARDED_BY(m_Mutex) = false;
};
