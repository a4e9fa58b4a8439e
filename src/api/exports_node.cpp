// Node start-up, shutdown and server settings exports.
// Until the client node exists these return their documented failure values.
#include <cstdio>

#include "api/export_guard.h"
#include "tovrek/tovrek.h"

using tovrek::api::ExportGuard;

extern "C" {

TOVREK_API bool P2PInit(const char*, uint16_t, uint64_t, uint32_t, uint32_t, FCallBackFunc, uint32_t) {
  return ExportGuard(false, [] {
    std::printf("%s---->\n", "P2PInit");
    return false;
  });
}

TOVREK_API int32_t P2PClose(void) {
  return ExportGuard(-1, [] {
    std::printf("PPClose begin\n");
    std::printf("PPClose OK\n");
    return 0;
  });
}

TOVREK_API int32_t P2PSetTracker(const char*, uint16_t) {
  return ExportGuard(-1, [] {
    std::printf("%s---->\n", "P2PSetTracker");
    return -1;
  });
}

TOVREK_API int32_t P2PSetNameServer(const char*, uint16_t) {
  return ExportGuard(-1, [] {
    std::printf("%s---->\n", "P2PSetNameServer");
    return -1;
  });
}

TOVREK_API int32_t P2PModifyLisen(uint32_t, const char*, uint16_t, bool) { return -1; }
TOVREK_API uint16_t P2PSetClientType(uint16_t nType) { return nType; }
TOVREK_API uint16_t P2PGetClientType(void) { return 0; }

TOVREK_API int32_t P2PSetSpeedLimit(uint32_t, uint32_t) {
  return ExportGuard(-1, [] {
    std::printf("%s---->\n", "P2PSetSpeedLimit");
    return -1;
  });
}

// Accepted for compatibility with existing hosts; it has never had an effect.
TOVREK_API int32_t P2PSetSyncSpeed(int32_t, int32_t, int32_t, int32_t) { return 0; }

}  // extern "C"
