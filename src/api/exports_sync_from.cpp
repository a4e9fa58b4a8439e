// P2PSyncGameFrom: pulls a game from a source node over the LAN on the caller's thread.
#include "api/engine.h"
#include "api/export_guard.h"
#include "node/client_peer.h"
#include "tovrek/tovrek.h"

using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

extern "C" {

// 0 without a node or without a host callback (nobody to report to), as hosts have always
// seen; -4 when the receiver cannot be created, which is every time while this build has
// none.
TOVREK_API int32_t P2PSyncGameFrom(const char*, uint16_t, uint32_t, const uint8_t*, const char*, int32_t) {
  return ExportGuard(-4, [] {
    auto life = EnterEngine();
    if (!life || !life->Node()->HasHostCallback()) return 0;
    return -4;
  });
}

}  // extern "C"
