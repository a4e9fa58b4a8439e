// P2PSyncGameFrom: pulls a game from a source node over the LAN on the caller's thread.
#include <string>

#include "api/engine.h"
#include "api/export_guard.h"
#include "lansync/net_copy.h"
#include "node/client_peer.h"
#include "tovrek/tovrek.h"

using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

extern "C" {

// 0 without a node or without a host callback (nobody to report to), as hosts have always
// seen. The folder is the host's own choice, so it is taken as the trusted root of the
// copy; everything below it is reached without following links.
TOVREK_API int32_t P2PSyncGameFrom(const char* pszIp, uint16_t nPort, uint32_t nGameId, const uint8_t* pGameHash,
                                   const char* pszDir, int32_t nKey) {
  return ExportGuard(-4, [&]() -> int32_t {
    auto life = EnterEngine();
    if (!life || !life->Node()->HasHostCallback()) return 0;
    if (!pszIp || !pszDir || !*pszDir) return TNetCopy::kErrCreate;
    CClientPeer* node = life->Node();
    uint8_t hash[20] = {};
    if (pGameHash) std::copy(pGameHash, pGameHash + 20, hash);
    // The copy runs on the host's thread, its reports reach the host on the callback
    // thread: a host that holds its own lock around this call may take it in its callback.
    TNetCopy copy(pszIp, nPort, nGameId, hash, pszDir, "", HostReportsOf(*node), nKey, false);
    int code = 0;
    std::string text;
    copy.StartUpdate(&code, &text, true, nullptr, 0);
    return code;
  });
}

}  // extern "C"
