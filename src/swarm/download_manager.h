#pragma once
// DownLoadManager: every download task of one engine life, keyed by task URL. It creates
// tasks (refusing a URL it already has, a second version of a game it already downloads
// and a save directory that overlaps another task's), finds them for the host's exports
// through the engine's task handle table, deletes them, keeps the name servers that seeds
// are fetched from, and owns the engine's pseudo-random generator.
//
// It is also the node's IDownloadRouter. The node asks it, on the transmitter's loop
// thread, which task owns a game packet or a fetched seed: those lookups take only
// m_IndexMutex, a small lock over the game index that nothing holds across disk work or a
// call into a task, so the loop thread never waits behind a manager operation.
//
// Threads: operations come from host threads (exports), the node task (ForEachTask), the
// loop thread (the two lookups) and task threads (PickNameServer, the seed-request turn,
// Random). m_Mutex serialises the task map for whole operations; it is never held while a
// task's thread is stopped (that thread may itself be waiting for PickNameServer).
// Owned by the engine life; tasks are shared with exports that hold one for a call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/download_router.h"
#include "node/task_handle_table.h"
#include "runtime/thread_annotations.h"
#include "swarm/download_task.h"
#include "swarm/engine_random.h"
#include "swarm/partner_adopter.h"
#include "swarm/task_buffer.h"

class INodeServices;

class DownLoadManager : public IDownloadRouter {
 public:
  using BufferFactory = std::function<std::unique_ptr<ITaskBuffer>(DownLoadTask&)>;

  // A second seed request to a name server that has not answered the first waits this
  // long; server-class nodes (client type 5) retry sooner.
  static constexpr uint32_t kSeedRetryMs = 30000;
  static constexpr uint32_t kSeedRetryServerMs = 6000;
  // FindTaskForGame's answer for a game whose task has finished (its thread is gone).
  static constexpr uint32_t kFinishedTaskId = 0xFFFFFFFFu;

  // `handles` may be null (then tasks get no host handles). `buffers` makes each task's
  // buffer manager.
  DownLoadManager(INodeServices* node, CTaskHandleTable* handles, BufferFactory buffers);
  ~DownLoadManager() override;
  DownLoadManager(const DownLoadManager&) = delete;
  DownLoadManager& operator=(const DownLoadManager&) = delete;

  // --- IDownloadRouter -------------------------------------------------------------------
  uint32_t FindTaskForGame(const uint8_t gameHash[20], bool* finished) override;
  uint32_t FindTaskForSeedName(const char* seedName) override;
  void ForEachTask(void (*fn)(uint32_t taskId, void* ctx), void* ctx) override;
  uint32_t RunningDownloads() override { return CountRunningTasks(); }
  int AddNameServer(const CInetAddr& server) override;
  void Stop() override;

  // --- tasks -----------------------------------------------------------------------------
  // A new task in state INITIALIZE (not started), or null: see the .cpp for the refusals.
  std::shared_ptr<DownLoadTask> CreateTask(const std::string& url, const std::string& saveDir);
  std::shared_ptr<DownLoadTask> FindTaskByUrl(const std::string& url);
  // The task behind a host handle; null for an unknown, stale or foreign handle.
  std::shared_ptr<DownLoadTask> FindTaskByHandle(CTaskHandleTable::Handle handle);
  std::shared_ptr<DownLoadTask> FindTaskByGameId(uint32_t gameId);
  std::shared_ptr<DownLoadTask> FindTaskByHash(const uint8_t gameHash[20]);
  // The task whose runtime task id (the number the task table prints) is `taskId`; null
  // for -1 and for a task whose thread is not running.
  std::shared_ptr<DownLoadTask> FindTaskByTaskId(int32_t taskId);
  // The host handle of a task of this manager; null when it has none.
  CTaskHandleTable::Handle HandleOf(const DownLoadTask* task);
  int32_t GetTaskIdByHash(const uint8_t gameHash[20]);
  uint32_t CountRunningTasks();
  // Removes the task, stops and releases it; with `deleteFiles` its save directory tree is
  // deleted too (links and special files inside are left alone). 0, or -1 when the task
  // is not one of ours.
  int DeleteTask(const std::shared_ptr<DownLoadTask>& task, bool deleteFiles);
  void PrintTasks();
  size_t TaskCount();

  // --- name servers and seed requests (task threads) -----------------------------------
  // The next name server of the rotation; an empty address without any.
  CInetAddr PickNameServer();
  size_t NameServerCount();
  // True when `ip` (host order) is the address of one of the name servers (ports aside:
  // a café server serves seeds over HTTP and blocks over UDP).
  bool IsNameServerIp(uint32_t ip);
  // Whether a seed request to `server` may go out at `now`; when it may, the request is
  // recorded as outstanding. Refused while an earlier request to the same server is
  // unanswered and younger than the retry time. When the earlier one is older, it has
  // timed out: *timedOut says so (the caller closes that connection, which a server that
  // accepted and went quiet would otherwise hold for ever, and asks anew).
  bool TakeSeedRequestTurn(const CInetAddr& server, uint32_t now, bool* timedOut = nullptr);
  // The outstanding request to `server` got its answer or its connection broke.
  void SeedRequestClosed(const CInetAddr& server);
  // The node's client type decides the retry time of seed requests.
  void SetClientType(uint16_t type) { m_nClientType.store(type); }
  uint16_t ClientType() const { return m_nClientType.load(); }
  // Removes the game's task when it has finished (as P2PDelete without deleting files),
  // so the share manager can take the game over. False when the game has no finished
  // task (none, still downloading, or deleted already).
  bool ReleaseFinishedTask(const uint8_t gameHash[20]) override;

  CEngineRandom& Random() { return m_Random; }
  // Where finished tasks send the partners that still download from them (the share
  // manager); null drops them. Set before tasks run and cleared before the adopter goes.
  void SetPartnerAdopter(IPartnerAdopter* adopter) { m_pAdopter.store(adopter); }
  IPartnerAdopter* PartnerAdopter() const { return m_pAdopter.load(); }
  INodeServices* Node() const { return m_pNode; }

 private:
  struct IndexEntry {
    std::array<uint8_t, 20> hash;
    uint32_t gameId;
    std::shared_ptr<DownLoadTask> task;
  };

  void AddToIndex(const std::shared_ptr<DownLoadTask>& task);
  // Stops a task taken out of the manager (see the .cpp for what an overrun does).
  void ShutdownTask(const std::shared_ptr<DownLoadTask>& task);
  void RemoveFromIndex(const DownLoadTask* task);
  std::shared_ptr<DownLoadTask> Unlink(const DownLoadTask* task) REQUIRES(m_Mutex);

  INodeServices* const m_pNode;
  CTaskHandleTable* const m_pHandles;
  const BufferFactory m_MakeBuffer;
  CEngineRandom m_Random;
  std::atomic<IPartnerAdopter*> m_pAdopter{nullptr};

  tovrek::Mutex m_Mutex;
  std::map<std::string, std::shared_ptr<DownLoadTask>> m_Tasks GUARDED_BY(m_Mutex);
  // The real path of each task's save directory, for the overlap refusal.
  std::map<const DownLoadTask*, std::string> m_RealDirs GUARDED_BY(m_Mutex);
  bool m_bStopped GUARDED_BY(m_Mutex) = false;

  tovrek::Mutex m_IndexMutex;
  std::vector<IndexEntry> m_Index GUARDED_BY(m_IndexMutex);

  tovrek::Mutex m_ServerMutex;
  std::vector<CInetAddr> m_NameServers GUARDED_BY(m_ServerMutex);
  uint32_t m_nPickCounter GUARDED_BY(m_ServerMutex) = 0;
  // Unanswered seed requests: the tick each was sent at, by server (address and port).
  std::map<uint64_t, uint32_t> m_OpenSeedRequests GUARDED_BY(m_ServerMutex);
  std::atomic<uint16_t> m_nClientType{1};
};
