/*
 * Implements the shared part of every download task: the printable status name, the display name
 * cut from the URL, the hash and block-count accessors, the deploy order, and the figures the task
 * thread publishes for host threads to read.
 */
#include "swarm/download_task.h"

#include <algorithm>
#include <cstring>

const char* TaskStatusName(uint32_t status) {
  static const char* const kNames[] = {"DELETE", "INVALIDATED", "WAIT",         "DOWNLOAD_ING",         "PAUSE",
                                       "DOWNLOAD_ED", "ERROR",    "INITIALIZE", "TASK_STATUS_CALC_HASH"};
  // Statuses run 1..9 and kNames is indexed by status - 1, so 4 gives DOWNLOAD_ING.
  if (status < 1 || status > 9) return "UNKNOW";
  return kNames[status - 1];
}

DownLoadTask::DownLoadTask(DownLoadManager* manager, INodeServices* node, std::string url, std::string saveDir)
    : m_pManager(manager), m_pNode(node), m_strUrl(std::move(url)), m_strSaveDir(std::move(saveDir)) {
  // The name is what the host shows; it lives as long as the task, as FileName promises.
  const size_t begin = m_strUrl.size() >= 6 ? 6 : m_strUrl.size();
  const size_t amp = m_strUrl.find('&', begin);
  m_strName = m_strUrl.substr(begin, amp == std::string::npos ? std::string::npos : amp - begin);
}

void DownLoadTask::GetGameHash(uint8_t out[20]) const { std::memcpy(out, m_GameHash.data(), m_GameHash.size()); }

void DownLoadTask::SetGameHash(const uint8_t hash[20]) { std::memcpy(m_GameHash.data(), hash, m_GameHash.size()); }

int DownLoadTask::GetBlkCount(uint32_t* count) const {
  const uint32_t n = m_nBlkCount.load();
  if (count) *count = n;
  // A count of 0 means no seed has set it yet.
  return n == 0 ? -1 : 0;
}

void DownLoadTask::SetDeploy(const CInetAddr& requester, uint32_t context) {
  m_DeployRequester = requester;
  m_nDeployContext = context;
  m_bDeploy.store(true);
}

uint32_t DownLoadTask::Speed() {
  // A paused task reports 0 whatever speed was last published.
  if (GetStatus() == kStatusPause) return 0;
  return m_nPubDownSpeed.load();
}

// Finished bytes are capped at the total, so reported progress never exceeds the file size.
uint64_t DownLoadTask::Capability() { return std::min(m_nPubFinished.load(), m_nPubTotal.load()); }

// These are three separate stores, so a host thread may read figures from two different publishes.
void DownLoadTask::Publish(uint64_t total, uint64_t finished, uint32_t downSpeed) {
  m_nPubTotal.store(total);
  m_nPubFinished.store(finished);
  m_nPubDownSpeed.store(downSpeed);
}
