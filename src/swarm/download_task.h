#pragma once
// DownLoadTask: one game being downloaded into one save directory, as the download
// manager, the host's exports and the game's buffer manager see it. The concrete task
// (TovrekDownLoadTask) runs its own runtime task and timers; this base holds what every
// task has: URL, save directory, game id and hash, check mode, status and the deploy
// order, and the figures the task thread publishes for host threads.
//
// Threads: the identity fields are set before the task starts and read-only afterwards.
// Status and the published figures are atomics: host threads read them while the task
// thread writes them. Everything else of a task belongs to its thread. Owned by the
// download manager through shared ownership (an export holding a task keeps it alive for
// the length of its call).

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "node/host_task.h"
#include "runtime/inet_addr.h"
#include "swarm/swarm_parts.h"

class DownLoadManager;
class INodeServices;

// The name printed for a status value ("UNKNOW" outside 1..9).
const char* TaskStatusName(uint32_t status);

class DownLoadTask : public IHostTask, public ISwarmOwner {
 public:
  DownLoadTask(DownLoadManager* manager, INodeServices* node, std::string url, std::string saveDir);
  ~DownLoadTask() override = default;
  DownLoadTask(const DownLoadTask&) = delete;
  DownLoadTask& operator=(const DownLoadTask&) = delete;

  // --- lifecycle (host threads) ----------------------------------------------------------
  virtual int StartThread() = 0;
  virtual int StopThread() = 0;
  // Stops the thread when it runs; otherwise pauses the transfer timers (status PAUSE).
  virtual int Stop() = 0;
  // The runtime task id; -1 without a thread.
  virtual int32_t GetTaskId() const = 0;
  virtual bool IsRunning() const = 0;

  // --- identity --------------------------------------------------------------------------
  const std::string& GetUrl() const { return m_strUrl; }
  const std::string& GetSaveDir() const override { return m_strSaveDir; }
  uint32_t GetGameId() const override { return m_nGameId; }
  void SetGameId(uint32_t id) { m_nGameId = id; }
  void GetGameHash(uint8_t out[20]) const override;
  void SetGameHash(const uint8_t hash[20]) override;
  const std::array<uint8_t, 20>& GameHash() const { return m_GameHash; }
  int32_t GetCheckMode() const override { return m_nCheckMode; }
  void SetCheckMode(int32_t mode) { m_nCheckMode = mode; }
  uint32_t GetStatus() const override { return m_nStatus.load(); }
  void SetStatus(uint32_t status) override { m_nStatus.store(status); }
  // The block count; -1 (and 0 written) while no seed is known.
  int GetBlkCount(uint32_t* count) const;
  void SetBlkCount(uint32_t count) override { m_nBlkCount.store(count); }

  // A LAN deploy ordered this download: progress goes to `requester`, with `context`.
  void SetDeploy(const CInetAddr& requester, uint32_t context);
  bool IsDeploy() const override { return m_bDeploy.load(); }

  // --- IHostTask (host threads, published values only) -----------------------------------
  uint8_t Status() override { return static_cast<uint8_t>(GetStatus()); }
  uint32_t Speed() override;
  uint64_t Capability() override;
  uint64_t FileSize() override { return m_nPubTotal.load(); }
  // The name part of the URL (between "TOV://" and the first '&').
  const char* FileName() override { return m_strName.c_str(); }
  uint64_t FinishedSize() const { return m_nPubFinished.load(); }
  // Members and partners of the swarm as the task thread last published them.
  uint32_t PublishedMembers() const { return m_nPubMembers.load(std::memory_order_relaxed); }
  uint32_t PublishedPartners() const { return m_nPubPartners.load(std::memory_order_relaxed); }

  DownLoadManager* Manager() const { return m_pManager; }
  INodeServices* Node() const { return m_pNode; }

 protected:
  // Called by the task thread after every step that may change the figures.
  void Publish(uint64_t total, uint64_t finished, uint32_t downSpeed);

  DownLoadManager* const m_pManager;
  INodeServices* const m_pNode;
  const std::string m_strUrl;
  const std::string m_strSaveDir;
  std::string m_strName;
  uint32_t m_nGameId = 0;
  std::array<uint8_t, 20> m_GameHash{};
  int32_t m_nCheckMode = 0;
  std::atomic<uint32_t> m_nStatus{kStatusInitialize};
  std::atomic<uint32_t> m_nBlkCount{0};

  std::atomic<bool> m_bDeploy{false};
  CInetAddr m_DeployRequester;  // set before the deploy flag, read after it
  uint32_t m_nDeployContext = 0;

  std::atomic<uint64_t> m_nPubTotal{0};
  std::atomic<uint64_t> m_nPubFinished{0};
  std::atomic<uint32_t> m_nPubDownSpeed{0};
  std::atomic<uint32_t> m_nPubMembers{0};
  std::atomic<uint32_t> m_nPubPartners{0};
};
