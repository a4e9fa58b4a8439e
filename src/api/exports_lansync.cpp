// LAN sync and deploy exports. The sync machinery is not part of this build yet, so with a
// node there is nothing that could carry out an order.
#include "api/engine.h"
#include "api/export_guard.h"
#include "node/client_peer.h"
#include "tovrek/tovrek.h"

using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

extern "C" {

TOVREK_API int32_t P2PSyncGameTo(const char*, uint16_t, uint32_t, const uint8_t*, const char*, uint32_t,
                                 int32_t) {
  return -1;
}
TOVREK_API int32_t P2PDeployGameTo(const char*, uint16_t, uint32_t, const uint8_t*, const char*, int32_t) {
  return -1;
}
}  // extern "C"
