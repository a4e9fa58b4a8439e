// Local directory mirror export.
#include "tovrek/tovrek.h"

extern "C" {

TOVREK_API int32_t P2PSyncPath(const char*, const char*, int32_t, uint32_t, void*, uint32_t, uint32_t,
                               char* pszErr, int32_t nErrSize, FSyncPathProgress) {
  static const char kNotBuilt[] = "directory mirror not available";
  if (pszErr && nErrSize > 0) {
    int32_t n = 0;
    for (; n < nErrSize - 1 && kNotBuilt[n]; ++n) pszErr[n] = kNotBuilt[n];
    pszErr[n] = '\0';
  }
  return 1;
}

}  // extern "C"
