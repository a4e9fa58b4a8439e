#pragma once
// CDeployStarter: the download manager as a LAN deploy order needs it (IDeployStarter of
// lansync/sync_target.h). The sync machinery sits beside the swarm layer and cannot reach
// the manager itself, so the engine life plugs this adapter in. Any thread; the manager
// must outlive it.

#include "lansync/sync_target.h"

class DownLoadManager;

namespace tovrek::api {

class CDeployStarter : public IDeployStarter {
 public:
  explicit CDeployStarter(DownLoadManager* downloads) : m_pDownloads(downloads) {}
  int StartDeployTask(const std::string& url, const std::string& saveDir, const CInetAddr& requester,
                      uint32_t key) override;

 private:
  DownLoadManager* const m_pDownloads;
};

}  // namespace tovrek::api
