#pragma once
// The line interpreter of the debug shell and the session a line runs in.
//
// A line is trimmed (tab, line feed, carriage return and blank count as white space), an
// empty line is ignored, the command word runs up to the next white space and the rest,
// with its leading white space skipped, is the argument. The first command of that name
// in the table runs with the argument; a word that names no command prints
// "<word>: No such command." on the error stream.
//
// Output. Handlers print with ShellPrintf, which goes to the session that runs them. A
// session without an output of its own (P2PBeginShell, the console reader) writes through
// the engine's console writer; a session with one (an attached client) gets every line,
// including the console lines the engine prints while the command runs (show_task,
// show_timer, the speed limiter's line). While a command runs the console is held open so
// that what the operator asked for is shown even when the engine's trace output is off;
// commands of all sessions run one at a time for that reason. A session with its own
// output takes the console's writer for the length of a command and puts the default
// writer back after it, so such sessions belong in hosts that set no writer of their own
// (the `tovrek` command).
//
// Threads: a session belongs to the thread that reads its input; Execute may be called
// from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/console_sink.h"
#include "runtime/inet_addr.h"

namespace tovrek::api {

// Where a session's output goes when it is not the console.
class IShellOutput {
 public:
  virtual ~IShellOutput() = default;
  virtual void Write(ConsoleStream stream, std::string_view text) = 0;
};

class CShellSession {
 public:
  // Lines longer than this are cut; the rest up to the line end is dropped.
  static constexpr size_t kMaxLine = 255;

  // output null: the console.
  explicit CShellSession(IShellOutput* output = nullptr) : m_pOutput(output) {}
  CShellSession(const CShellSession&) = delete;
  CShellSession& operator=(const CShellSession&) = delete;

  // Interprets one line: the handler's result, 0 for an empty line, -1 for an unknown word
  // or a command without handler.
  int32_t Execute(std::string_view line);
  // Prints the prompt "->".
  void Prompt();

  // "exit yes" sets it; the loop that reads for this session then ends.
  bool ExitRequested() const { return m_bExit.load(); }
  void RequestExit() { m_bExit.store(true); }
  IShellOutput* Output() const { return m_pOutput; }

  // The session whose command runs on this thread, null outside a command.
  static CShellSession* Current();

 private:
  IShellOutput* const m_pOutput;
  std::atomic<bool> m_bExit{false};
};

// Prints onto the output of the session running on this thread; without one onto the
// console. Returns the characters written.
int ShellPrintf(ConsoleStream stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define SHELL_OUT(...) ::tovrek::api::ShellPrintf(::tovrek::ConsoleStream::kOut, __VA_ARGS__)
#define SHELL_ERR(...) ::tovrek::api::ShellPrintf(::tovrek::ConsoleStream::kErr, __VA_ARGS__)

// Splits a line into command word and argument after trimming; false for a blank line.
bool ShellSplitLine(std::string_view line, std::string* word, std::string* arg);
// A decimal number at the start of the argument (leading blanks skipped, an optional
// sign); 0 when there is none. Saturates at the 32-bit range.
int32_t ShellNumber(std::string_view arg);
// "host [port]": a dotted address or a host name, then optionally blanks and a decimal
// port; 0 or no port gives defaultPort. False when there is no host or it does not resolve.
bool ShellAddress(std::string_view arg, uint16_t defaultPort, CInetAddr* out);

}  // namespace tovrek::api
