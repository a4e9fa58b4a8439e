#include "api/deploy_starter.h"

#include "swarm/download_manager.h"
#include "swarm/download_task.h"

namespace tovrek::api {

int CDeployStarter::StartDeployTask(const std::string& url, const std::string& saveDir, const CInetAddr& requester,
                                    uint32_t key) {
  if (!m_pDownloads) return -1;
  // A task for this game exists already: it is not started twice, only told who waits for
  // it (unless a deploy requester has it already).
  if (std::shared_ptr<DownLoadTask> task = m_pDownloads->FindTaskByUrl(url)) {
    if (!task->IsDeploy()) task->SetDeploy(requester, key);
    return 0;
  }
  std::shared_ptr<DownLoadTask> task = m_pDownloads->CreateTask(url, saveDir);
  if (!task) return -1;
  task->SetDeploy(requester, key);
  task->Start();
  return 0;
}

}  // namespace tovrek::api
