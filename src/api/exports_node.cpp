// Node start-up, shutdown and server settings exports. The work is the engine's
// (api/engine.h) and the node's (node/client_peer.h); these check arguments and print the
// entry lines hosts know from their logs.
#include <arpa/inet.h>

#include "api/engine.h"
#include "api/export_guard.h"
#include "node/client_peer.h"
#include "runtime/console_sink.h"
#include "swarm/download_manager.h"
#include "tovrek/tovrek.h"

using tovrek::api::CEngine;
using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

extern "C" {

// Both unnamed uint32_t arguments are accepted and ignored. The result is false when
// CEngine::Start refuses (a life already runs or a shutdown is still going on) and also when
// anything throws.
TOVREK_API bool P2PInit(const char* pszText, uint16_t nPort, uint64_t nClientId, uint32_t nHostValue, uint32_t,
                        FCallBackFunc pCallBack, uint32_t) {
  return ExportGuard(false, [&] { return CEngine::Instance().Start(pszText, nPort, nClientId, nHostValue, pCallBack); });
}

TOVREK_API int32_t P2PClose(void) {
  // A thrown exception also yields -1, the same value Close gives for a shutdown that goes on in
  // the background.
  return ExportGuard(-1, [] { return CEngine::Instance().Close(); });
}

TOVREK_API int32_t P2PSetTracker(const char* pszHost, uint16_t nPort) {
  return ExportGuard(-1, [&]() -> int32_t {
    TEE_CONSOLE("%s---->\n", "P2PSetTracker");
    // The life returned here stays held until this call returns, so a concurrent P2PClose cannot
    // free the node under it.
    auto life = EnterEngine();
    if (!life || !pszHost) return -1;
    CInetAddr addr(pszHost, nPort);
    if (!addr.IsValid()) return -1;
    TEE_CONSOLE("Tracker HostIP:%s:%d\n", addr.IpText().c_str(), nPort);
    life->Node()->AddTracker(addr);
    return 0;
  });
}

TOVREK_API int32_t P2PSetNameServer(const char* pszHost, uint16_t nPort) {
  return ExportGuard(-1, [&]() -> int32_t {
    TEE_CONSOLE("%s---->\n", "P2PSetNameServer");
    auto life = EnterEngine();
    // Downloads may be null, so it is checked before use; any nonzero AddNameServer result is
    // folded into -1.
    if (!life || !life->Downloads() || !pszHost) return -1;
    CInetAddr addr(pszHost, nPort);
    if (!addr.IsValid()) return -1;
    TEE_CONSOLE("Reg NameServer HostIP:%s:%d\n", addr.IpText().c_str(), nPort);
    return life->Downloads()->AddNameServer(addr) == 0 ? 0 : -1;
  });
}

TOVREK_API int32_t P2PModifyLisen(uint32_t nCmd, const char* pszIp, uint16_t nPort, bool bTcp) {
  return ExportGuard(-1, [&]() -> int32_t {
    in_addr a{};
    const bool valid = pszIp && inet_pton(AF_INET, pszIp, &a) == 1;
    TEE_CONSOLE("P2PModifyLisen cmd:%u ip:%s port:%u,is tcp:%d\n", nCmd, valid ? pszIp : "0.0.0.0", nPort,
                bTcp ? 1 : 0);
    // The command is checked after the log line and before the engine is entered, so a bad command
    // fails even without a node.
    if (nCmd != 1 && nCmd != 2) return -1;
    auto life = EnterEngine();
    if (!life) return -1;
    return life->Node()->ModifyListen(static_cast<int>(nCmd), valid ? ntohl(a.s_addr) : 0, nPort,
                                      bTcp ? CSysPeer::kPortTcp : CSysPeer::kPortUdp);
  });
}

TOVREK_API uint16_t P2PSetClientType(uint16_t nType) {
  // nType comes back unchanged whether or not a node runs or something throws, so the result says
  // nothing about success.
  return ExportGuard(nType, [&] {
    if (auto life = EnterEngine()) {
      life->Node()->SetClientType(nType);
      // Server-class nodes retry unanswered seed requests sooner.
      if (life->DownloadManager()) life->DownloadManager()->SetClientType(nType);
    }
    return nType;
  });
}

TOVREK_API uint16_t P2PGetClientType(void) {
  return ExportGuard(uint16_t{0}, [] {
    auto life = EnterEngine();
    // Without a node the type reads as 0.
    return life ? life->Node()->GetClientType() : uint16_t{0};
  });
}

TOVREK_API int32_t P2PSetSpeedLimit(uint32_t nDownLimit, uint32_t nUpLimit) {
  return ExportGuard(-1, [&]() -> int32_t {
    TEE_CONSOLE("%s---->\n", "P2PSetSpeedLimit");
    auto life = EnterEngine();
    if (!life) return -1;
    life->Node()->SetSpeedLimit(nDownLimit, nUpLimit);
    return 0;
  });
}

// Accepted for compatibility with existing hosts; it has never had an effect.
TOVREK_API int32_t P2PSetSyncSpeed(int32_t, int32_t, int32_t, int32_t) { return 0; }

}  // extern "C"
