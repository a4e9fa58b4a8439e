#pragma once
// The engine's console: every console line of the library goes through here. A host that
// embeds the engine has no console of ours unless it asks for one (P2POpenDbg, the lock-IP
// file, a remote toggle from a tracker, `tovrek ... --trace`; not the TOVREK_LOCK_IP
// variable, which only picks an address); while the console is closed
// the lines are dropped before any formatting, so a trace on a hot path costs one relaxed
// load. The system log and the trace files are not affected by the switch.
//
// Use the macros, not the functions: TEE_CONSOLE("fmt", args...) for standard output and
// TEE_CONSOLE_ERR(...) for standard error. Their arguments are not evaluated while the
// console is closed.
//
// Threads: any. Lines are written whole under the system log's console lock, so lines of
// different threads do not interleave.

#include <atomic>
#include <cstdarg>
#include <functional>
#include <string_view>

namespace tovrek {

enum class ConsoleStream { kOut, kErr };

// The switch. Opening it twice is harmless; it is a flag, not a count.
void ConsoleSetOpen(bool open);
bool ConsoleIsOpen();

// Where open lines go: by default the process's standard output or error. Tests put a
// capture in; a null function restores the default.
using ConsoleWriter = std::function<void(ConsoleStream, std::string_view)>;
void ConsoleSetWriter(ConsoleWriter writer);

// Formats and writes one piece of text if the console is open. Returns the characters
// written, 0 when the console is closed.
int ConsolePrintf(ConsoleStream stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ConsoleVPrintf(ConsoleStream stream, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Writes text as it is (no formatting), if the console is open.
void ConsoleWrite(ConsoleStream stream, std::string_view text);

namespace console_detail {
extern std::atomic<bool> g_open;
}

inline bool ConsoleIsOpenFast() { return console_detail::g_open.load(std::memory_order_relaxed); }

}  // namespace tovrek

#define TEE_CONSOLE(...)                                                                     \
  do {                                                                                       \
    if (::tovrek::ConsoleIsOpenFast()) ::tovrek::ConsolePrintf(::tovrek::ConsoleStream::kOut, __VA_ARGS__); \
  } while (0)

#define TEE_CONSOLE_ERR(...)                                                                 \
  do {                                                                                       \
    if (::tovrek::ConsoleIsOpenFast()) ::tovrek::ConsolePrintf(::tovrek::ConsoleStream::kErr, __VA_ARGS__); \
  } while (0)
