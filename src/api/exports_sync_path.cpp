// P2PSyncPath: mirrors a folder tree on this machine (or a mounted share) into another, on
// the caller's thread.
//
// On Linux narrow paths are already UTF-8, the form the file system takes, so they go to
// the synchroniser as they are: the code page 936 ("chs") conversion that Windows hosts
// need is not, and the error text comes back as UTF-8 as well.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/export_guard.h"
#include "lansync/compare.h"
#include "runtime/console_sink.h"
#include "tovrek/tovrek.h"

namespace {

// Copies a non-empty error text into the host's buffer, cut to nErrSize - 1 bytes and
// zero-terminated. A cut never splits a UTF-8 sequence, so the host gets valid text.
void CopyError(const std::string& strErr, char* pszErr, int32_t nErrSize) {
  if (!pszErr || nErrSize <= 0 || strErr.empty()) return;
  size_t n = std::min(strErr.size(), static_cast<size_t>(nErrSize) - 1);
  while (n > 0 && n < strErr.size() && (static_cast<unsigned char>(strErr[n]) & 0xC0) == 0x80) --n;
  std::memcpy(pszErr, strErr.data(), n);
  pszErr[n] = '\0';
}

}  // namespace

extern "C" {

TOVREK_API int32_t P2PSyncPath(const char* pszSrc, const char* pszDst, int32_t nMode, uint32_t nSpeedLimit,
                               void* pContext, uint32_t nFreeSpaceLow, uint32_t nFreeSpaceHigh, char* pszErr,
                               int32_t nErrSize, FSyncPathProgress pProgress) {
  TEE_CONSOLE("%s---->\n", "P2PSyncPath");
  return tovrek::api::ExportGuard<int32_t>(1, [&]() -> int32_t {
    std::string strErr;
    bool bOk = false;
    {
      TCompare compare(pszSrc ? pszSrc : "", pszDst ? pszDst : "", nMode, nSpeedLimit, nFreeSpaceLow,
                       nFreeSpaceHigh, pContext, pProgress);
      bOk = compare.Execute(strErr);
    }
    CopyError(strErr, pszErr, nErrSize);
    return bOk ? 0 : 1;
  });
}

}  // extern "C"
