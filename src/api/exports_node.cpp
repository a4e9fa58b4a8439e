// Node start-up, shutdown and server settings exports. The work is the node's
// (node/node_runtime.h, node/client_peer.h); these check arguments and print the entry
// lines hosts know from their logs.
#include <arpa/inet.h>

#include <cstdio>

#include "api/export_guard.h"
#include "node/client_peer.h"
#include "node/node_runtime.h"
#include "tovrek/tovrek.h"

using tovrek::api::ExportGuard;

extern "C" {

TOVREK_API bool P2PInit(const char* pszText, uint16_t nPort, uint64_t nClientId, uint32_t nHostValue, uint32_t,
                        FCallBackFunc pCallBack, uint32_t) {
  return ExportGuard(false, [&] { return NodeStartup(pszText, nPort, nClientId, nHostValue, pCallBack); });
}

TOVREK_API int32_t P2PClose(void) {
  return ExportGuard(-1, [] { return NodeShutdown(); });
}

TOVREK_API int32_t P2PSetTracker(const char* pszHost, uint16_t nPort) {
  return ExportGuard(-1, [&]() -> int32_t {
    std::printf("%s---->\n", "P2PSetTracker");
    CClientPeer* node = CurrentNode();
    if (!node || !pszHost) return -1;
    CInetAddr addr(pszHost, nPort);
    if (!addr.IsValid()) return -1;
    std::printf("Tracker HostIP:%s:%d\n", addr.IpText().c_str(), nPort);
    node->AddTracker(addr);
    return 0;
  });
}

TOVREK_API int32_t P2PSetNameServer(const char* pszHost, uint16_t nPort) {
  return ExportGuard(-1, [&]() -> int32_t {
    std::printf("%s---->\n", "P2PSetNameServer");
    CClientPeer* node = CurrentNode();
    if (!node || !node->DownloadRouter() || !pszHost) return -1;
    CInetAddr addr(pszHost, nPort);
    if (!addr.IsValid()) return -1;
    std::printf("Reg NameServer HostIP:%s:%d\n", addr.IpText().c_str(), nPort);
    return node->DownloadRouter()->AddNameServer(addr) == 0 ? 0 : -1;
  });
}

TOVREK_API int32_t P2PModifyLisen(uint32_t nCmd, const char* pszIp, uint16_t nPort, bool bTcp) {
  return ExportGuard(-1, [&]() -> int32_t {
    in_addr a{};
    const bool valid = pszIp && inet_pton(AF_INET, pszIp, &a) == 1;
    std::printf("P2PModifyLisen cmd:%u ip:%s port:%u,is tcp:%d\n", nCmd, valid ? pszIp : "0.0.0.0", nPort,
                bTcp ? 1 : 0);
    if (nCmd != 1 && nCmd != 2) return -1;
    CClientPeer* node = CurrentNode();
    if (!node) return -1;
    return node->ModifyListen(static_cast<int>(nCmd), valid ? ntohl(a.s_addr) : 0, nPort,
                              bTcp ? CSysPeer::kPortTcp : CSysPeer::kPortUdp);
  });
}

TOVREK_API uint16_t P2PSetClientType(uint16_t nType) {
  return ExportGuard(nType, [&] {
    if (CClientPeer* node = CurrentNode()) node->SetClientType(nType);
    return nType;
  });
}

TOVREK_API uint16_t P2PGetClientType(void) {
  return ExportGuard(uint16_t{0}, [] {
    CClientPeer* node = CurrentNode();
    return node ? node->GetClientType() : uint16_t{0};
  });
}

TOVREK_API int32_t P2PSetSpeedLimit(uint32_t nDownLimit, uint32_t nUpLimit) {
  return ExportGuard(-1, [&]() -> int32_t {
    std::printf("%s---->\n", "P2PSetSpeedLimit");
    CClientPeer* node = CurrentNode();
    if (!node) return -1;
    node->SetSpeedLimit(nDownLimit, nUpLimit);
    return 0;
  });
}

// Accepted for compatibility with existing hosts; it has never had an effect.
TOVREK_API int32_t P2PSetSyncSpeed(int32_t, int32_t, int32_t, int32_t) { return 0; }

}  // extern "C"
