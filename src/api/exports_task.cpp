// Download task exports. A handle from the host is only ever a key into the engine's task
// handle table (node/task_handle_table.h): it is looked up before anything is touched, so
// a stale, made-up or null handle gets the documented failure value. The task found is
// held for the length of the call, so a deletion meanwhile cannot free it under us.
#include <atomic>
#include <cstring>
#include <string>

#include "api/engine.h"
#include "api/export_guard.h"
#include "content/task_url.h"
#include "runtime/console_sink.h"
#include "runtime/tee_clock.h"
#include "share/share_file_mng.h"
#include "swarm/download_manager.h"
#include "tovrek/tovrek.h"

using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

namespace {

// The task of a handle in the running engine, or null.
std::shared_ptr<IHostTask> FindTask(P2PTaskHandle handle) {
  auto life = EnterEngine();
  return life ? life->Handles().Find(handle) : nullptr;
}

}  // namespace

extern "C" {

// Start mode 0 gives a paused task, 1 a running one; a larger mode also becomes the
// task's check mode (how far the saved state is trusted when the task starts).
TOVREK_API P2PTaskHandle P2PNewTask(const char* pszUrl, const char* pszDir, uint32_t nStartMode) {
  return ExportGuard<P2PTaskHandle>(nullptr, [&]() -> P2PTaskHandle {
    TEE_CONSOLE("PPNewDownload Url:%s,Dir:%s. begin %u\n", pszUrl ? pszUrl : "", pszDir ? pszDir : "",
                tee_get_tick_count());
    auto life = EnterEngine();
    DownLoadManager* manager = life ? life->DownloadManager() : nullptr;
    if (!manager || !pszUrl || !pszDir) return nullptr;
    // A game being downloaded is not shared at the same time (its blocks are not all there).
    if (CShareFileMng* shares = life->ShareManager()) shares->RemoveShareFile(pszUrl);
    std::shared_ptr<DownLoadTask> task = manager->CreateTask(pszUrl, pszDir);
    P2PTaskHandle handle = nullptr;
    if (task) {
      if (nStartMode > 1) task->SetCheckMode(static_cast<int32_t>(nStartMode));
      task->Start();
      if (nStartMode == 0) task->Pause();
      handle = manager->HandleOf(task.get());
    }
    TEE_CONSOLE("PPNewDownload Url:%s,Dir:%s. return: %p, end %u\n", pszUrl, pszDir, handle, tee_get_tick_count());
    return handle;
  });
}

TOVREK_API P2PTaskHandle P2PGetTaskFromUrl(const char* pszUrl) {
  return ExportGuard<P2PTaskHandle>(nullptr, [&]() -> P2PTaskHandle {
    TEE_CONSOLE("P2PGetTaskFromUrl:%s\n", pszUrl ? pszUrl : "");
    auto life = EnterEngine();
    DownLoadManager* manager = life ? life->DownloadManager() : nullptr;
    if (!manager || !pszUrl) return nullptr;
    std::shared_ptr<DownLoadTask> task = manager->FindTaskByUrl(pszUrl);
    return task ? manager->HandleOf(task.get()) : nullptr;
  });
}

TOVREK_API bool P2PStart(P2PTaskHandle hTask) {
  return ExportGuard(false, [&] {
    TEE_CONSOLE("P2PStart----> %p begin %u.\n", hTask, tee_get_tick_count());
    auto task = FindTask(hTask);
    if (!task) {
      TEE_CONSOLE("P2PStart No this Game %p\n", hTask);
      return false;
    }
    const bool ok = task->Start();
    TEE_CONSOLE("P2PStart %p end %u, return %s.\n", hTask, tee_get_tick_count(), ok ? "true" : "false");
    return ok;
  });
}

TOVREK_API bool P2PPause(P2PTaskHandle hTask) {
  return ExportGuard(false, [&] {
    TEE_CONSOLE("%s---->\n", "P2PPause");
    auto task = FindTask(hTask);
    if (!task) {
      TEE_CONSOLE("P2PPause\n");
      return false;
    }
    TEE_CONSOLE("P2PPause \n");
    return task->Pause();
  });
}

// Deleting without the files hands the game (URL and folder) to the share manager, so a
// finished game goes on being shared; when that hand-over fails the task is only deleted.
// With the files the save folder goes too (links and special files inside are left alone).
TOVREK_API bool P2PDelete(P2PTaskHandle hTask, bool bDeleteFiles) {
  return ExportGuard(false, [&] {
    TEE_CONSOLE("%s---->\n", "P2PDelete");
    auto life = EnterEngine();
    DownLoadManager* manager = life ? life->DownloadManager() : nullptr;
    std::shared_ptr<DownLoadTask> task = manager ? manager->FindTaskByHandle(hTask) : nullptr;
    if (!task) {
      TEE_CONSOLE("P2PDelete :%s\n", bDeleteFiles ? "true" : "false");
      return false;
    }
    const std::string url = task->GetUrl();
    const std::string dir = task->GetSaveDir();
    if (manager->DeleteTask(task, bDeleteFiles) != 0) return false;
    if (!bDeleteFiles) {
      if (CShareFileMng* shares = life->ShareManager()) shares->AddShareFile(url.c_str(), dir.c_str());
    }
    return true;
  });
}

TOVREK_API uint8_t P2PGetStatus(P2PTaskHandle hTask) {
  return ExportGuard<uint8_t>(TOVREK_TASK_UNKNOWN, [&]() -> uint8_t {
    auto task = FindTask(hTask);
    if (!task) {
      TEE_CONSOLE("PPGetDownloadStatus\n");
      return TOVREK_TASK_UNKNOWN;
    }
    return task->Status();
  });
}

TOVREK_API uint32_t P2PGetSpeed(P2PTaskHandle hTask) {
  return ExportGuard(0u, [&]() -> uint32_t {
    auto life = EnterEngine();
    if (!life) return 0;
    if (life->Context().traces.speedPrint.load() && life->DownloadManager()) {
      // At most one statistics print a second, however often the host polls.
      static std::atomic<uint32_t> lastPrint{0};
      const uint32_t now = tee_get_tick_count();
      uint32_t last = lastPrint.load();
      if (now - last >= 1000 && lastPrint.compare_exchange_strong(last, now)) {
        life->DownloadManager()->PrintTasks();
        if (CShareFileMng* shares = life->ShareManager()) shares->ListShares();
      }
    }
    auto task = life->Handles().Find(hTask);
    if (!task || task->Status() == TOVREK_TASK_PAUSE) return 0;
    return task->Speed();
  });
}

TOVREK_API uint64_t P2PGetCapability(P2PTaskHandle hTask) {
  return ExportGuard(uint64_t{0}, [&]() -> uint64_t {
    auto task = FindTask(hTask);
    return task ? task->Capability() : 0;
  });
}

TOVREK_API uint64_t P2PGetFileSize(P2PTaskHandle hTask) {
  return ExportGuard(uint64_t{0}, [&]() -> uint64_t {
    auto task = FindTask(hTask);
    return task ? task->FileSize() : 0;
  });
}

TOVREK_API const char* P2PGetFileName(P2PTaskHandle hTask) {
  return ExportGuard<const char*>(nullptr, [&]() -> const char* {
    auto task = FindTask(hTask);
    return task ? task->FileName() : nullptr;
  });
}

// Name and total size of a task URL; needs no node.
TOVREK_API int32_t PPParseUrl(const char* pszUrl, char* pszName, uint32_t nSize, uint64_t* pLength) {
  return ExportGuard(-1, [&]() -> int32_t {
    TEE_CONSOLE("PPParseUrl :%s\n", pszUrl ? pszUrl : "(null)");
    TaskUrl url;
    if (ParseTaskUrl(pszUrl, TaskUrlForm::kNameAndTotal, &url) != 0) return -1;
    if (pszName) {
      if (url.name.size() >= nSize) return -1;  // room for the terminator too
      std::memcpy(pszName, url.name.c_str(), url.name.size() + 1);
    }
    if (pLength) *pLength = url.total;
    return 0;
  });
}

}  // extern "C"
