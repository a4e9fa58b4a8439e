// Debug console and command shell exports. The console of this engine is the process's
// terminal: opening it lets the engine's console lines through (runtime/console_sink.h),
// closing it drops them again.
#include "api/export_guard.h"
#include "runtime/console_sink.h"
#include "tovrek/tovrek.h"

using tovrek::api::ExportGuard;

extern "C" {

TOVREK_API int32_t P2POpenDbg(void) {
  return ExportGuard(0, [] {
    tovrek::ConsoleSetOpen(true);
    TEE_CONSOLE("%s---->\n", "P2POpenDbg");
    return 1;
  });
}

TOVREK_API int32_t P2PCloseDbg(void) {
  return ExportGuard(0, [] {
    TEE_CONSOLE("%s---->\n", "P2PCloseDbg");
    const bool wasOpen = tovrek::ConsoleIsOpen();
    tovrek::ConsoleSetOpen(false);
    return wasOpen ? 1 : 0;
  });
}

TOVREK_API int32_t P2PBeginShell(void) { return -1; }
TOVREK_API int32_t P2PShellAddCommand(const char*, FShellCmdFunc, const char*) { return -1; }

}  // extern "C"
