// Debug console and command shell exports.
#include "tovrek/tovrek.h"

extern "C" {

TOVREK_API int32_t P2POpenDbg(void) { return 0; }
TOVREK_API int32_t P2PCloseDbg(void) { return 0; }
TOVREK_API int32_t P2PBeginShell(void) { return -1; }
TOVREK_API int32_t P2PShellAddCommand(const char*, FShellCmdFunc, const char*) { return -1; }

}  // extern "C"
