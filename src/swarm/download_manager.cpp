/*
 * Owns the engine's download tasks. The URL map and each task's canonical folder live under
 * m_Mutex, while an index of game hash, game id and task lives under m_IndexMutex, so router
 * lookups never wait on the task lock. CreateTask checks and then registers a task in the map,
 * folder list, index and handle table; Unlink undoes all four under the lock, and ShutdownTask
 * then stops the task outside it. Where both locks are held, m_Mutex comes first. Name servers and
 * seed request turns use their own m_ServerMutex.
 */
#include "node/node_services.h"
#include "swarm/download_manager.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "content/seed_name.h"
#include "content/task_url.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_path.h"
#include "runtime/tee_safe_path.h"
#include "swarm/tovrek_download_task.h"

namespace {

constexpr const char* kScheme = "TOV://";

// The canonical form of an existing directory; empty when it cannot be resolved.
std::string RealDir(const std::string& dir) {
  char buf[PATH_MAX];
  // realpath fails for a missing path; the empty result then overlaps nothing, since Overlaps
  // rejects empty strings.
  if (!realpath(dir.c_str(), buf)) return {};
  return buf;
}

// True when one of the two directories is the other or lies inside it.
bool Overlaps(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  // "/games/a" and "/games/ab" share a prefix, but the next character is 'b', so they do not
  // overlap; "/games/a/b" does overlap, since that character is '/'. A shorter "/" contains every
  // path.
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || shorter == "/" || longer[shorter.size()] == '/';
}

// "<id>-<40 hex digits>", the name a seed is fetched and stored under.
bool ParseSeedName(const char* name, uint32_t* id, uint8_t hash[20]) {
  if (!name) return false;
  const char* dash = std::strchr(name, '-');
  // The id has one to ten digits; ten digits still fit in uint64_t, so "4294967296-..." parses and
  // is then refused by the range check.
  if (!dash || dash == name || dash - name > 10) return false;
  uint64_t value = 0;
  for (const char* p = name; p < dash; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (value > UINT32_MAX) return false;
  const char* hex = dash + 1;
  // Exactly 40 hex digits, in either case, must follow the dash.
  if (std::strlen(hex) != 40) return false;
  for (int i = 0; i < 20; ++i) {
    int byte = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[i * 2 + k];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else {
        return false;
      }
      // High digit first: "3f" gives 3 * 16 + 15 = 63.
      byte = byte * 16 + v;
    }
    hash[i] = static_cast<uint8_t>(byte);
  }
  *id = static_cast<uint32_t>(value);
  // The id is written only on success, but hash bytes before a bad digit are already stored when
  // false comes back.
  return true;
}

}  // namespace

DownLoadManager::DownLoadManager(INodeServices* node, CTaskHandleTable* handles, BufferFactory buffers)
    : m_pNode(node),
      m_pHandles(handles),
      m_MakeBuffer(std::move(buffers)),
      m_Random(tee_get_tick_count() * 7u) {}

DownLoadManager::~DownLoadManager() { Stop(); }

// --- tasks -------------------------------------------------------------------------------

std::shared_ptr<DownLoadTask> DownLoadManager::CreateTask(const std::string& url, const std::string& saveDir) {
  tovrek::MutexLock lock(&m_Mutex);
  // A stopped manager accepts no tasks, and a URL already present yields nullptr rather than its
  // task.
  if (m_bStopped || m_Tasks.count(url)) return nullptr;
  TaskUrl parsed;
  if (ParseTaskUrl(url.c_str(), TaskUrlForm::kFull, &parsed) != 0) {
    TEE_LOG_AT(LOG_ERR, "DOWN_MNG", "DownLoad Url :%s Error\n", url.c_str());
    return nullptr;
  }
  // The parser takes the scheme in any case; a task URL as hosts store it is upper case.
  if (url.compare(0, std::strlen(kScheme), kScheme) != 0) return nullptr;
  // Creating the folder first lets RealDir below resolve it; an empty saveDir is refused.
  if (saveDir.empty() || tee_create_dir_path(saveDir.c_str()) != 0) {
    TEE_LOG_AT(LOG_ERR, "DOWN_MNG", "Create Game save Dir :%s Error\n", saveDir.c_str());
    return nullptr;
  }
  const std::string dir = StripOneSeparator(saveDir);
  // One task per game id: another URL for the same game, such as a different version, is refused
  // while the first task exists.
  for (const auto& [key, task] : m_Tasks) {
    if (task->GetGameId() == parsed.game_id) {
      TEE_LOG_AT(LOG_ERR, "DOWN_MNG", "Create Game:%u:%s SaveTo:%s Already exist![OLD VERSTION]\n", parsed.game_id,
                 url.c_str(), dir.c_str());
      TEE_CONSOLE("Create Game:%u:%s SaveTo:%s Already exist![OLD VERSTION]\n", parsed.game_id, url.c_str(),
                  dir.c_str());
      return nullptr;
    }
  }
  // Two tasks writing one tree (the same folder, or one inside the other) would each
  // take the other's files for damaged blocks and overwrite them.
  const std::string real = RealDir(dir);
  for (const auto& [task, other] : m_RealDirs) {
    if (Overlaps(real, other)) {
      TEE_LOG_AT(LOG_ERR, "DOWN_MNG", "Create Game:%u SaveTo:%s overlaps the folder %s of another task\n",
                 parsed.game_id, dir.c_str(), other.c_str());
      TEE_CONSOLE("Create Game:%u SaveTo:%s overlaps the folder %s of another task\n", parsed.game_id, dir.c_str(),
                  other.c_str());
      return nullptr;
    }
  }

  auto task = std::make_shared<TovrekDownLoadTask>(this, m_pNode, url, dir);
  task->SetGameId(parsed.game_id);
  // Id and hash are set before the buffer factory runs, so the buffer it builds sees them.
  task->SetGameHash(parsed.hash);
  if (m_MakeBuffer) task->SetBuffer(m_MakeBuffer(*task));
  // Checks and registration share one m_Mutex hold, so no other CreateTask can pass the id and
  // folder checks in between.
  m_Tasks.emplace(url, task);
  m_RealDirs.emplace(task.get(), real);
  AddToIndex(task);
  if (m_pHandles) m_pHandles->Register(task);
  return task;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByUrl(const std::string& url) {
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Tasks.find(url);
  return it == m_Tasks.end() ? nullptr : it->second;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByHandle(CTaskHandleTable::Handle handle) {
  if (!m_pHandles || !handle) return nullptr;
  // The table knows handles of every manager of the engine; only ours count here.
  auto task = std::dynamic_pointer_cast<DownLoadTask>(m_pHandles->Find(handle));
  if (!task) return nullptr;
  tovrek::MutexLock lock(&m_Mutex);
  auto it = m_Tasks.find(task->GetUrl());
  // Only the task still mapped under its URL counts, so a handle that outlived DeleteTask or Stop
  // finds nothing.
  return it != m_Tasks.end() && it->second == task ? task : nullptr;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByGameId(uint32_t gameId) {
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [url, task] : m_Tasks) {
    if (task->GetGameId() == gameId) return task;
  }
  return nullptr;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByTaskId(int32_t taskId) {
  // An id of -1 is never looked up, so no task reporting -1 can be found this way.
  if (taskId == -1) return nullptr;
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [url, task] : m_Tasks) {
    if (task->GetTaskId() == taskId) return task;
  }
  return nullptr;
}

std::shared_ptr<DownLoadTask> DownLoadManager::FindTaskByHash(const uint8_t gameHash[20]) {
  tovrek::MutexLock lock(&m_Mutex);
  for (const auto& [url, task] : m_Tasks) {
    if (std::memcmp(task->GameHash().data(), gameHash, 20) == 0) return task;
  }
  return nullptr;
}

CTaskHandleTable::Handle DownLoadManager::HandleOf(const DownLoadTask* task) {
  return m_pHandles && task ? m_pHandles->HandleOf(task) : nullptr;
}

int32_t DownLoadManager::GetTaskIdByHash(const uint8_t gameHash[20]) {
  tovrek::MutexLock lock(&m_IndexMutex);
  for (const IndexEntry& e : m_Index) {
    if (std::memcmp(e.hash.data(), gameHash, 20) == 0) return e.task->GetTaskId();
  }
  return -1;
}

uint32_t DownLoadManager::CountRunningTasks() {
  tovrek::MutexLock lock(&m_IndexMutex);
  uint32_t n = 0;
  for (const IndexEntry& e : m_Index) {
    if (e.task->GetStatus() == IBufferOwner::kStatusDownloading) ++n;
  }
  return n;
}

size_t DownLoadManager::TaskCount() {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Tasks.size();
}

// Callers hold m_Mutex. The returned owning pointer keeps the task alive after the map lets go,
// until its shutdown is done.
std::shared_ptr<DownLoadTask> DownLoadManager::Unlink(const DownLoadTask* task) {
  for (auto it = m_Tasks.begin(); it != m_Tasks.end(); ++it) {
    if (it->second.get() != task) continue;
    std::shared_ptr<DownLoadTask> owned = std::move(it->second);
    m_Tasks.erase(it);
    m_RealDirs.erase(task);
    RemoveFromIndex(task);
    if (m_pHandles) {
      if (CTaskHandleTable::Handle h = m_pHandles->HandleOf(task)) m_pHandles->Remove(h);
    }
    return owned;
  }
  return nullptr;
}

int DownLoadManager::DeleteTask(const std::shared_ptr<DownLoadTask>& task, bool deleteFiles) {
  if (!task) return -1;
  std::shared_ptr<DownLoadTask> owned;
  {
    tovrek::MutexLock lock(&m_Mutex);
    owned = Unlink(task.get());
  }
  // A task that another call or Stop already removed gives -1 here, so each task is shut down
  // once.
  if (!owned) return -1;
  // Outside the lock: the thread being stopped may be waiting for a manager lookup.
  ShutdownTask(owned);
  if (deleteFiles) {
    const std::string dir = owned->GetSaveDir();
    std::string parent;
    std::string leaf;
    // "/data/game" splits into parent "/data" and leaf "game", "/game" into "/" and "game", and a
    // bare "game" into "." and "game".
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) {
      parent = ".";
      leaf = dir;
    } else {
      parent = slash == 0 ? "/" : dir.substr(0, slash);
      leaf = dir.substr(slash + 1);
    }
    std::vector<std::string> leftAlone;
    // An empty leaf, as from a folder ending in '/', removes nothing; a failed removal is only
    // logged, and the task still counts as deleted.
    if (!leaf.empty() && tee_safe_remove_tree(parent.c_str(), leaf.c_str(), &leftAlone) != 0) {
      TEE_CONSOLE("Delete game folder %s: %zu entries left alone\n", dir.c_str(), leftAlone.size());
    }
  }
  return 0;
}

bool DownLoadManager::ReleaseFinishedTask(const uint8_t gameHash[20]) {
  std::shared_ptr<DownLoadTask> task = FindTaskByHash(gameHash);
  // Only a finished task is released, and its files stay on disk.
  if (!task || task->GetStatus() != IBufferOwner::kStatusDownloaded) return false;
  return DeleteTask(task, false) == 0;
}

void DownLoadManager::PrintTasks() {
  std::vector<std::shared_ptr<DownLoadTask>> tasks;
  {
    tovrek::MutexLock lock(&m_Mutex);
    // Copies are taken under the lock and printed after it, so the task getters run without
    // m_Mutex.
    for (const auto& [url, task] : m_Tasks) tasks.push_back(task);
  }
  TEE_CONSOLE("------------------RUNNING TAKS------------------\n");
  for (const auto& task : tasks) {
    TEE_CONSOLE("[%d] %u-%s:%12s|%2u/%2u:%5uk %s\n", task->GetTaskId(), task->GetGameId(),
                HashHex(task->GameHash().data()).c_str(), TaskStatusName(task->GetStatus()), task->PublishedPartners(), task->PublishedMembers(),
                task->Speed() >> 10, task->FileName());
  }
}

void DownLoadManager::Stop() {
  std::map<std::string, std::shared_ptr<DownLoadTask>> tasks;
  {
    tovrek::MutexLock lock(&m_Mutex);
    // Set under the lock before the swap, so no CreateTask can add a task to the emptied map.
    m_bStopped = true;
    for (const auto& [url, task] : m_Tasks) {
      RemoveFromIndex(task.get());
      if (m_pHandles) {
        if (CTaskHandleTable::Handle h = m_pHandles->HandleOf(task.get())) m_pHandles->Remove(h);
      }
    }
    // m_Tasks is left empty, and the tasks move to this frame, whose shutdowns run outside the
    // lock as in DeleteTask.
    tasks.swap(m_Tasks);
    m_RealDirs.clear();
  }
  for (auto& [url, task] : tasks) ShutdownTask(task);
}

void DownLoadManager::ShutdownTask(const std::shared_ptr<DownLoadTask>& task) {
  auto* tovrekTask = dynamic_cast<TovrekDownLoadTask*>(task.get());
  if (!tovrekTask) return;
  tovrekTask->Shutdown();
  // A thread that overran its stop still runs task code: the life's ledger holds the task
  // until that thread ends, so it is never freed under it.
  if (tovrekTask->StopOverran() && m_pNode) {
    m_pNode->Context().threads.KeepUntilEnded(tovrekTask->ThreadName(), tovrekTask->ThreadEnd(), task);
  }
}

// --- router (loop thread: index lock only) -----------------------------------------------

void DownLoadManager::AddToIndex(const std::shared_ptr<DownLoadTask>& task) {
  tovrek::MutexLock lock(&m_IndexMutex);
  m_Index.push_back({task->GameHash(), task->GetGameId(), task});
}

void DownLoadManager::RemoveFromIndex(const DownLoadTask* task) {
  tovrek::MutexLock lock(&m_IndexMutex);
  for (auto it = m_Index.begin(); it != m_Index.end(); ++it) {
    if (it->task.get() == task) {
      m_Index.erase(it);
      return;
    }
  }
}

// *finished is written only when a matching entry exists. Results are 0 for no task or a task with
// no id yet, kFinishedTaskId for a finished task, and otherwise the task id.
uint32_t DownLoadManager::FindTaskForGame(const uint8_t gameHash[20], bool* finished) {
  tovrek::MutexLock lock(&m_IndexMutex);
  for (const IndexEntry& e : m_Index) {
    if (std::memcmp(e.hash.data(), gameHash, 20) != 0) continue;
    const int32_t id = e.task->GetTaskId();
    const bool done = e.task->GetStatus() == IBufferOwner::kStatusDownloaded;
    if (finished) *finished = done;
    // A finished task's thread has ended, but its game's packets are still its own (and
    // dropped), not the share manager's or the node's: it is reported, with no task id.
    if (done) return kFinishedTaskId;
    return id > 0 ? static_cast<uint32_t>(id) : 0;
  }
  return 0;
}

uint32_t DownLoadManager::FindTaskForSeedName(const char* seedName) {
  uint32_t id = 0;
  uint8_t hash[20];
  // "17-" followed by 40 hex digits names game 17; an entry must match both id and hash, so
  // another hash for game 17 finds no task.
  if (!ParseSeedName(seedName, &id, hash)) return 0;
  tovrek::MutexLock lock(&m_IndexMutex);
  for (const IndexEntry& e : m_Index) {
    if (e.gameId != id || std::memcmp(e.hash.data(), hash, 20) != 0) continue;
    const int32_t task = e.task->GetTaskId();
    return task > 0 ? static_cast<uint32_t>(task) : 0;
  }
  return 0;
}

void DownLoadManager::ForEachTask(void (*fn)(uint32_t taskId, void* ctx), void* ctx) {
  // fn runs after the index lock is released, so it may call back into the index functions.
  std::vector<uint32_t> ids;
  {
    tovrek::MutexLock lock(&m_IndexMutex);
    for (const IndexEntry& e : m_Index) {
      const int32_t id = e.task->GetTaskId();
      if (id > 0) ids.push_back(static_cast<uint32_t>(id));
    }
  }
  for (uint32_t id : ids) fn(id, ctx);
}

// --- name servers ------------------------------------------------------------------------

int DownLoadManager::AddNameServer(const CInetAddr& server) {
  tovrek::MutexLock lock(&m_ServerMutex);
  for (const CInetAddr& known : m_NameServers) {
    // A server already known by IP and port is not added twice; both cases return 0.
    if (known.GetIp() == server.GetIp() && known.GetPort() == server.GetPort()) return 0;
  }
  m_NameServers.push_back(server);
  return 0;
}

CInetAddr DownLoadManager::PickNameServer() {
  tovrek::MutexLock lock(&m_ServerMutex);
  if (m_NameServers.empty()) return CInetAddr();
  // Round robin: with three servers, calls pick 0, 1, 2, 0; with none, a default CInetAddr comes
  // back.
  return m_NameServers[m_nPickCounter++ % m_NameServers.size()];
}

size_t DownLoadManager::NameServerCount() {
  tovrek::MutexLock lock(&m_ServerMutex);
  return m_NameServers.size();
}

bool DownLoadManager::IsNameServerIp(uint32_t ip) {
  tovrek::MutexLock lock(&m_ServerMutex);
  for (const CInetAddr& server : m_NameServers) {
    if (server.GetIp() == ip) return true;
  }
  return false;
}

namespace {

// The IP fills bits 16 to 47 and the port the low 16: IP 1 with port 80 gives 65536 + 80 = 65616.
uint64_t ServerKey(const CInetAddr& server) { return uint64_t{server.GetIp()} << 16 | server.GetPort(); }

}  // namespace

bool DownLoadManager::TakeSeedRequestTurn(const CInetAddr& server, uint32_t now, bool* timedOut) {
  const uint32_t retry = m_nClientType.load() == 5 ? kSeedRetryServerMs : kSeedRetryMs;
  if (timedOut) *timedOut = false;
  tovrek::MutexLock lock(&m_ServerMutex);
  auto it = m_OpenSeedRequests.find(ServerKey(server));
  if (it != m_OpenSeedRequests.end()) {
    // A request open for less than the retry interval blocks the turn; an older one counts as
    // timed out, and the turn is taken anew.
    if (now - it->second < retry) return false;
    if (timedOut) *timedOut = true;
  }
  m_OpenSeedRequests[ServerKey(server)] = now;
  return true;
}

void DownLoadManager::SeedRequestClosed(const CInetAddr& server) {
  tovrek::MutexLock lock(&m_ServerMutex);
  m_OpenSeedRequests.erase(ServerKey(server));
}
