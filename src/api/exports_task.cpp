// Download task exports. Until the download manager exists there are no tasks.
#include <cstdio>
#include <cstring>

#include "api/export_guard.h"
#include "content/task_url.h"
#include "tovrek/tovrek.h"

extern "C" {

TOVREK_API P2PTaskHandle P2PNewTask(const char*, const char*, uint32_t) { return nullptr; }
TOVREK_API P2PTaskHandle P2PGetTaskFromUrl(const char*) { return nullptr; }
TOVREK_API bool P2PStart(P2PTaskHandle) { return false; }
TOVREK_API bool P2PPause(P2PTaskHandle) { return false; }
TOVREK_API bool P2PDelete(P2PTaskHandle, bool) { return false; }
TOVREK_API uint8_t P2PGetStatus(P2PTaskHandle) { return TOVREK_TASK_UNKNOWN; }
TOVREK_API uint32_t P2PGetSpeed(P2PTaskHandle) { return 0; }
TOVREK_API uint64_t P2PGetCapability(P2PTaskHandle) { return 0; }
TOVREK_API uint64_t P2PGetFileSize(P2PTaskHandle) { return 0; }
TOVREK_API const char* P2PGetFileName(P2PTaskHandle) { return nullptr; }
// Name and total size of a task URL; needs no node.
TOVREK_API int32_t PPParseUrl(const char* pszUrl, char* pszName, uint32_t nSize, uint64_t* pLength) {
  return tovrek::api::ExportGuard(-1, [&]() -> int32_t {
    std::printf("PPParseUrl :%s\n", pszUrl ? pszUrl : "(null)");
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
