/*
 * Interprets shell lines and routes their output. Execute cuts and splits a line, then takes a
 * ConsoleHold: it holds the process-wide run lock, records the session in a thread-local so
 * ShellPrintf and CollectConsole can find it, opens the console and, for a session with its own
 * output, points the console writer there. Finally it finds the command and runs its handler.
 * Prompt takes the same hold, so the prompt goes to the same place. The parsing helpers share the
 * Trim and IsBlank notion of white space.
 */
#include "api/shell_interpreter.h"

#include <cstdarg>
#include <mutex>

#include "api/shell_cmd.h"
#include "runtime/log_text.h"

namespace tovrek::api {

namespace {

// Per thread, so commands running on different threads never see each other's session; a nested
// hold saves and restores the outer one.
thread_local CShellSession* t_current = nullptr;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Commands of every session run one at a time: the console's open switch and writer are
// process-wide, and a command holds them for its length (see the header). Recursive so
// that a host command may run another line through P2PBeginShell's session.
std::recursive_mutex& RunMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;  // lives to the process end
  return *m;
}

// Holds the console open for the length of a command and, for a session with its own
// output, sends the console's lines there.
class ConsoleHold {
 public:
  // m_Lock is declared first, so the run lock is taken before the console state is read and
  // changed.
  explicit ConsoleHold(CShellSession* session) : m_Lock(RunMutex()), m_pSession(session) {
    m_bWasOpen = ConsoleIsOpen();
    m_pPrevious = t_current;
    t_current = session;
    if (IShellOutput* out = session->Output()) {
      ConsoleSetWriter([out](ConsoleStream s, std::string_view text) { out->Write(s, text); });
    }
    ConsoleSetOpen(true);
  }
  ~ConsoleHold() {
    // The writer goes back to the default (nullptr), not to whatever was set before; the lock is
    // released last, when the members are destroyed.
    if (m_pSession->Output()) ConsoleSetWriter(nullptr);
    ConsoleSetOpen(m_bWasOpen);
    t_current = m_pPrevious;
  }
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> m_Lock;
  CShellSession* m_pSession;
  CShellSession* m_pPrevious = nullptr;
  bool m_bWasOpen = false;
};

}  // namespace

CShellSession* CShellSession::Current() { return t_current; }

int32_t CShellSession::Execute(std::string_view line) {
  std::string word, arg;
  // For example, a 300-character line is cut to 255 before it is split.
  if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
  // A blank line returns 0 without taking the run lock.
  if (!ShellSplitLine(line, &word, &arg)) return 0;
  ConsoleHold hold(this);
  std::optional<CShellCmd> cmd = CShellCmdTable::Instance().Find(word);
  if (!cmd) {
    SHELL_ERR("%s: No such command.\n", word.c_str());
    return -1;
  }
  // A command without a handler fails silently, with no message.
  if (!cmd->handler) return -1;
  return cmd->handler(arg.c_str());
}

void CShellSession::Prompt() {
  ConsoleHold hold(this);
  SHELL_OUT("->");
}

int ShellPrintf(ConsoleStream stream, const char* fmt, ...) {
  if (!fmt) return 0;
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  tee_append_vformat(&text, fmt, ap);
  va_end(ap);
  CShellSession* session = t_current;
  // With its own output, a session gets the text directly, bypassing the console writer.
  if (session && session->Output()) {
    session->Output()->Write(stream, text);
  } else {
    ConsoleWrite(stream, text);
  }
  // Returns the formatted length whether or not the output accepted it.
  return static_cast<int>(text.size());
}

bool ShellSplitLine(std::string_view line, std::string* word, std::string* arg) {
  line = Trim(line);
  if (line.empty()) return false;
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  *word = std::string(line.substr(0, end));
  *arg = std::string(Trim(line.substr(end)));
  return true;
}

int32_t ShellNumber(std::string_view arg) {
  arg = Trim(arg);
  bool negative = false;
  if (!arg.empty() && (arg[0] == '-' || arg[0] == '+')) {
    negative = arg[0] == '-';
    arg.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : arg) {
    // Parsing stops at the first non-digit: "12ab" gives 12, while "-" and "abc" give 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // The value is capped before the next multiplication, so the int64_t never overflows;
    // "-99999999999" gives -2147483647, not INT32_MIN.
    if (value > INT32_MAX) {
      value = INT32_MAX;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool ShellAddress(std::string_view arg, uint16_t defaultPort, CInetAddr* out) {
  arg = Trim(arg);
  size_t end = 0;
  while (end < arg.size() && !IsBlank(arg[end])) ++end;
  if (end == 0) return false;
  const std::string host(arg.substr(0, end));
  // ShellNumber skips the blanks before the port; a missing, zero, negative or over-65535 value
  // (for example "host 70000") falls back to defaultPort.
  const int32_t port = ShellNumber(arg.substr(end));
  const uint16_t chosen = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : defaultPort;
  CInetAddr addr(host.c_str(), chosen);
  if (!addr.IsValid()) return false;
  *out = addr;
  return true;
}

}  // namespace tovrek::api
