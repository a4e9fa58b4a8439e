// Sharing exports: the share manager of the running engine life does the work.
#include "api/engine.h"
#include "api/export_guard.h"
#include "content/task_url.h"
#include "runtime/console_sink.h"
#include "share/share_file_mng.h"
#include "tovrek/tovrek.h"

using tovrek::api::EnterEngine;
using tovrek::api::ExportGuard;

extern "C" {

// 0 when the game is shared now, -2 while this node downloads it, -1 otherwise.
TOVREK_API int32_t P2PAddShareFile(const char* url, const char* dir) {
  return ExportGuard<int32_t>(-1, [&]() -> int32_t {
    TEE_CONSOLE("P2PAddShareFile Url:%s,Dir:%s\n", url ? url : "", dir ? dir : "");
    auto life = EnterEngine();
    CShareFileMng* shares = life ? life->ShareManager() : nullptr;
    if (!shares) return -1;
    const int32_t rc = shares->AddShareFile(url, dir);
    // A node that runs a tracker lists itself there as a holder of the game, so the peers
    // of its own tracker find it without an announce round.
    TaskUrl parsed;
    if (rc == 0 && life->Tracker() && ParseTaskUrl(url, TaskUrlForm::kFull, &parsed) == 0) {
      life->EnterOwnShare(parsed.hash, parsed.total);
    }
    return rc;
  });
}

// 0 when the game the URL names (by its game id) was shared and is not any more; -1 when
// the URL does not parse, the game is not shared or there is no node. The directory is
// only printed.
TOVREK_API int32_t P2PRemoveShareFile(const char* url, const char* dir) {
  return ExportGuard<int32_t>(-1, [&]() -> int32_t {
    TEE_CONSOLE("P2PRemoveShareFile Url:%s,Dir:%s\n", url ? url : "", dir ? dir : "");
    auto life = EnterEngine();
    CShareFileMng* shares = life ? life->ShareManager() : nullptr;
    return shares ? shares->RemoveShareFile(url) : -1;
  });
}

}  // extern "C"
