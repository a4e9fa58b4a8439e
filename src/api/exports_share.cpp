// Sharing exports. Until the share manager exists nothing can be shared.
#include "tovrek/tovrek.h"

extern "C" {

TOVREK_API int32_t P2PAddShareFile(const char*, const char*) { return -1; }
TOVREK_API int32_t P2PRemoveShareFile(const char*, const char*) { return -1; }

}  // extern "C"
