// LAN sync and deploy exports. Until the node exists they fail.
#include "tovrek/tovrek.h"

extern "C" {

TOVREK_API int32_t P2PSyncGameTo(const char*, uint16_t, uint32_t, const uint8_t*, const char*, uint32_t,
                                 int32_t) {
  return -1;
}
TOVREK_API int32_t P2PDeployGameTo(const char*, uint16_t, uint32_t, const uint8_t*, const char*, int32_t) {
  return -1;
}
// Without a node there is no receiver to run.
TOVREK_API int32_t P2PSyncGameFrom(const char*, uint16_t, uint32_t, const uint8_t*, const char*, int32_t) {
  return -4;
}

}  // extern "C"
