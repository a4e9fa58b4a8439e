// Debug console and command shell exports. The console of this engine is the process's
// terminal: opening it lets the engine's console lines through (runtime/console_sink.h)
// and, when standard input is a terminal, starts the console's reader thread; closing it
// stops and joins the reader and drops the lines again.
#include <unistd.h>

#include "api/export_guard.h"
#include "api/shell_cmd.h"
#include "api/shell_console.h"
#include "api/shell_interpreter.h"
#include "runtime/console_sink.h"
#include "tovrek/tovrek.h"

using tovrek::api::CShellCmdTable;
using tovrek::api::CShellConsole;
using tovrek::api::ExportGuard;

namespace {

// The library's load hook: the built-in commands are in the table before a host calls
// anything, so its own commands always come after them.
[[maybe_unused]] const bool g_commandsRegistered = (CShellCmdTable::Instance(), true);

}  // namespace

extern "C" {

TOVREK_API int32_t P2POpenDbg(void) {
  return ExportGuard(0, [] {
    tovrek::ConsoleSetOpen(true);
    TEE_CONSOLE("%s---->\n", "P2POpenDbg");
    CShellConsole::Instance().Start(STDIN_FILENO);
    return 1;
  });
}

TOVREK_API int32_t P2PCloseDbg(void) {
  return ExportGuard(0, [] {
    TEE_CONSOLE("%s---->\n", "P2PCloseDbg");
    const bool wasOpen = tovrek::ConsoleIsOpen();
    CShellConsole::Instance().Stop();
    tovrek::ConsoleSetOpen(false);
    return wasOpen ? 1 : 0;
  });
}

TOVREK_API int32_t P2PBeginShell(void) {
  return ExportGuard(-1, [] {
    TEE_CONSOLE("%s---->\n", "P2PBeginShell");
    return CShellConsole::RunLoop(STDIN_FILENO);
  });
}

TOVREK_API int32_t P2PShellAddCommand(const char* pszName, FShellCmdFunc pHandler, const char* pszHelp) {
  return ExportGuard(-1, [&] {
    TEE_CONSOLE("%s---->\n", "P2PShellAddCommand");
    return CShellCmdTable::Instance().Add(pszName, pHandler, pszHelp);
  });
}

}  // extern "C"
