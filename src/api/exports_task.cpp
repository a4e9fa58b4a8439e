// Download task exports. Until the download manager exists there are no tasks.
#include "api/export_guard.h"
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
TOVREK_API int32_t PPParseUrl(const char*, char*, uint32_t, uint64_t*) { return -1; }

}  // extern "C"
