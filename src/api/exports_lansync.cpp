// LAN sync and deploy exports: the source side of a sync-to and the controller side of a
// deploy. Both run on the host's calling thread (a connect waits at most 3 s) and report
// to the host callback as well as through their result.
#include "api/engine.h"
#include "api/export_guard.h"
#include "lansync/sync_control.h"
#include "node/client_peer.h"
#include "tovrek/tovrek.h"

using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

extern "C" {

TOVREK_API int32_t P2PSyncGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash,
                                 const char* path, uint32_t speedLimit, int32_t key) {
  return ExportGuard(-1, [&] {
    auto life = EnterEngine();
    if (!life || !life->Sync()) return -1;
    return life->Sync()->StartSyncGameTo(ip, port, gameId, gameHash, path, speedLimit, key);
  });
}

TOVREK_API int32_t P2PDeployGameTo(const char* ip, uint16_t port, uint32_t gameId, const uint8_t* gameHash,
                                   const char* url, int32_t key) {
  return ExportGuard(-1, [&] {
    auto life = EnterEngine();
    if (!life || !life->Sync()) return -1;
    return life->Sync()->StartDeployGameTo(ip, port, gameId, gameHash, url, key);
  });
}

}  // extern "C"
