// The debug shell's command table and line interpreter, run in-process with the console
// captured: trimming, unknown words and their stream, the help listing, host commands,
// the argument conventions and the console reader's thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_count.h"
#include "api/shell_cmd.h"
#include "api/shell_console.h"
#include "api/shell_interpreter.h"
#include "runtime/console_sink.h"
#include "tovrek/tovrek.h"

using tovrek::ConsoleStream;
using tovrek::api::CShellCmdTable;
using tovrek::api::CShellConsole;
using tovrek::api::CShellSession;

namespace {

// Collects the console's lines by stream while a test runs.
class ConsoleCapture {
 public:
  // Installs a writer that sends kOut text to out_ and any other stream to err_. The lambda holds
  // this, so the writer is reset to nullptr in the destructor before the object goes away.
  ConsoleCapture() {
    tovrek::ConsoleSetWriter([this](ConsoleStream s, std::string_view t) {
      // The console reader thread in the ShellConsole tests can write while the test thread reads
      // out() or err(), so every access takes m_.
      std::lock_guard<std::mutex> lock(m_);
      (s == ConsoleStream::kOut ? out_ : err_).append(t);
    });
  }
  ~ConsoleCapture() { tovrek::ConsoleSetWriter(nullptr); }
  std::string out() {
    std::lock_guard<std::mutex> lock(m_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(m_);
    return err_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    out_.clear();
    err_.clear();
  }

 private:
  std::mutex m_;
  std::string out_, err_;
};

// Built-in command names in table order. The first kBuiltins.size() entries of both the table and
// the help listing must match this list exactly, and host-added commands follow after them.
const std::vector<std::string> kBuiltins = {
    "i", "h", "help", "exit", "dump", "fluslog", "log_level", "version", "v", "show_task", "show_timer",
    "show_netpack_recv", "show_netpack_sent", "show_syncto_info", "c", "p", "m", "pause", "start", "stop", "del",
    "del_share", "new", "updir", "fast", "all", "speed", "slot_timeout", "show_sch", "open_peer_console", "info",
    "no_reg", "try_reg", "ping", "nat_peer", "hit_ip", "seed", "show_push", "show_delay", "use_bc", "use_peer",
    "get_peer", "set_speed", "close_p2p"};

// Atomic because TypedCmd-style handlers may run on the console reader thread. g_lastArg keeps the
// argument text that FirstHostCmd was given.
std::atomic<int> g_firstCalls{0}, g_secondCalls{0};
std::string g_lastArg;
// Returns 7, and SecondHostCmd returns 8, so the result of Execute shows which handler answered.
int32_t FirstHostCmd(const char* arg) {
  g_lastArg = arg;
  ++g_firstCalls;
  return 7;
}
int32_t SecondHostCmd(const char*) {
  ++g_secondCalls;
  return 8;
}

TEST(ShellTable, BuiltinsComeFirstInTheirOrder) {
  std::vector<tovrek::api::CShellCmd> cmds = CShellCmdTable::Instance().List();
  ASSERT_GE(cmds.size(), kBuiltins.size());
  for (size_t i = 0; i < kBuiltins.size(); ++i) EXPECT_EQ(cmds[i].name, kBuiltins[i]) << "entry " << i;
}

TEST(ShellInterpreter, HelpWithoutArgumentListsEveryCommandInOrder) {
  ConsoleCapture cap;
  CShellSession session;
  EXPECT_EQ(session.Execute("help"), 0);
  std::vector<std::string> names;
  std::istringstream lines(cap.out());
  // The command name is the part of each help line before its first space or tab.
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find_first_of(" \t")));
  ASSERT_GE(names.size(), kBuiltins.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + kBuiltins.size()), kBuiltins);
  const std::string out = cap.out();
  // Each entry is the name padded with spaces to a fixed width, then two tabs, then the help text.
  EXPECT_NE(out.find("help              \t\tshow help information.\n"), std::string::npos);
  EXPECT_NE(out.find("close_p2p         \t\tclose_p2p_system.\n"), std::string::npos);
}

TEST(ShellInterpreter, LinesAsTable) {
  struct Case {
    const char* line;
    int32_t result;
    const char* out;  // expected standard output ("" = nothing)
    const char* err;  // expected standard error
  };
  // A blank or whitespace-only line returns 0 and prints nothing. Lookup is case-sensitive, and an
  // unknown word goes to the error stream with only its first word. "help word" prints that one
  // entry, and an unknown word after help still returns 0, on standard output.
  const Case cases[] = {
      {"", 0, "", ""},
      {" \t\r\n", 0, "", ""},
      {"version", 0, "2.95.1875 Build:Oct 31 2011:17:08:03\n", ""},
      {"  \tversion \r\n", 0, "2.95.1875 Build:Oct 31 2011:17:08:03\n", ""},
      {"v", 0, "2.95.1875 Build:Oct 31 2011:17:08:03\n", ""},
      {"Version", -1, "", "Version: No such command.\n"},
      {"nosuch arg", -1, "", "nosuch: No such command.\n"},
      {"help exit", 0, "exit              \t\tWill exit Programm!!.\n", ""},
      {"help   fluslog  ", 0, "fluslog           \t\tFlush log messages.\n", ""},
      {"help nosuch", 0, "No such command! :nosuch\n", ""},
      {"del_share 12ab", 0, "GAME HASH ERROR\n", ""},
      {"new", 0, "Input error\n", ""},
      {"new TOV://x&1&AB=1", 0, "Where to save games\n", ""},
      {"set_speed 100", 0, "", ""},
      {"c 3", 0, "", ""},
  };
  ConsoleCapture cap;
  for (const Case& c : cases) {
    cap.Clear();
    // A fresh session for each line, so no exit request carries over between cases.
    CShellSession session;
    EXPECT_EQ(session.Execute(c.line), c.result) << "line [" << c.line << "]";
    EXPECT_EQ(cap.out(), c.out) << "line [" << c.line << "]";
    EXPECT_EQ(cap.err(), c.err) << "line [" << c.line << "]";
    EXPECT_FALSE(session.ExitRequested());
  }
}

// Only the argument "yes", after trimming, requests exit. "yess" does not, so the match is on the
// whole word rather than a prefix.
TEST(ShellInterpreter, ExitNeedsYes) {
  CShellSession session;
  for (const char* line : {"exit", "exit no", "exit yess"}) {
    session.Execute(line);
    EXPECT_FALSE(session.ExitRequested()) << line;
  }
  session.Execute("  exit   yes  ");
  EXPECT_TRUE(session.ExitRequested());
}

TEST(ShellInterpreter, CommandOutputShowsWhileTheConsoleIsClosed) {
  ConsoleCapture cap;
  // The console is closed before the command, yet the output is still captured. Afterwards it must
  // be closed again.
  tovrek::ConsoleSetOpen(false);
  CShellSession session;
  session.Execute("version");
  EXPECT_EQ(cap.out(), "2.95.1875 Build:Oct 31 2011:17:08:03\n");
  EXPECT_FALSE(tovrek::ConsoleIsOpen()) << "the console is held open only while the command runs";
}

// Both registrations stay in the table, and lookup takes the first match in table order, so
// FirstHostCmd answers with 7. The argument is the rest of the line with its outer whitespace
// trimmed and its inner spacing kept: "  twice_cmd   the  rest  " gives "the  rest".
TEST(ShellInterpreter, HostCommandAddedTwiceFirstAnswers) {
  EXPECT_EQ(P2PShellAddCommand("twice_cmd", &FirstHostCmd, "first"), 0);
  EXPECT_EQ(P2PShellAddCommand("twice_cmd", &SecondHostCmd, "second"), 0);
  EXPECT_EQ(P2PShellAddCommand(nullptr, &SecondHostCmd, "none"), -1);
  const size_t size = CShellCmdTable::Instance().Size();
  std::vector<tovrek::api::CShellCmd> cmds = CShellCmdTable::Instance().List();
  EXPECT_EQ(cmds[size - 1].help, "second") << "both entries are kept";
  EXPECT_EQ(cmds[size - 2].help, "first");
  CShellSession session;
  EXPECT_EQ(session.Execute("  twice_cmd   the  rest  "), 7);
  EXPECT_EQ(g_lastArg, "the  rest");
  EXPECT_EQ(g_firstCalls.load(), 1);
  EXPECT_EQ(g_secondCalls.load(), 0);
  // A built-in name cannot be taken over by a host.
  ConsoleCapture cap;
  // Built-ins come first in the table, so the built-in "version" is found before this entry. The
  // result of the add is not checked.
  P2PShellAddCommand("version", &SecondHostCmd, "shadow");
  EXPECT_EQ(session.Execute("version"), 0);
  EXPECT_EQ(g_secondCalls.load(), 0);
}

// With no node, the commands that take an address return -1 and the others return 0. None of them
// prints anything.
TEST(ShellInterpreter, NodeCommandsDoNothingWithoutNode) {
  ConsoleCapture cap;
  CShellSession session;
  for (const char* line : {"ping 127.0.0.1", "try_reg 127.0.0.1", "nat_peer 127.0.0.1", "open_peer_console 127.0.0.1"}) {
    EXPECT_EQ(session.Execute(line), -1) << line;
  }
  for (const char* line : {"info", "no_reg", "slot_timeout 800", "use_bc", "show_syncto_info", "pause 1"}) {
    EXPECT_EQ(session.Execute(line), 0) << line;
  }
  EXPECT_EQ(cap.out(), "");
}

TEST(ShellArguments, NumbersAndAddresses) {
  struct NumCase {
    const char* text;
    int32_t value;
  };
  // Leading spaces are skipped and digits are read up to the first non-digit. Empty or non-numeric
  // text gives 0, and a value too large for int32 gives INT32_MAX.
  for (const NumCase& c : {NumCase{"", 0}, {"  42", 42}, {"42abc", 42}, {"abc", 0}, {"-7", -7},
                           {"99999999999", INT32_MAX}, {"100,50", 100}}) {
    EXPECT_EQ(tovrek::api::ShellNumber(c.text), c.value) << c.text;
  }
  struct AddrCase {
    const char* text;
    bool ok;
    const char* expected;
  };
  for (const AddrCase& c : {AddrCase{"127.0.0.5", true, "127.0.0.5:5000"}, {"127.0.0.5 6001", true, "127.0.0.5:6001"},
                            {"127.0.0.5   0", true, "127.0.0.5:5000"}, {"127.0.0.5 70000", true, "127.0.0.5:5000"},
                            {"", false, ""}, {"   ", false, ""}}) {
    CInetAddr addr;
    EXPECT_EQ(tovrek::api::ShellAddress(c.text, 5000, &addr), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr.ToString(), c.expected) << c.text;
    }
  }
}

int ThreadCount() { return tovrek::test::CountThreads(); }

// A pseudo-terminal stands in for the operator's terminal.
struct Pty {
  // Opens a pseudo-terminal so the reader sees a terminal. If any step fails, slave stays -1,
  // which the tests assert against.
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  int master = -1, slave = -1;
};

std::atomic<int> g_typed{0};
int32_t TypedCmd(const char*) {
  ++g_typed;
  return 0;
}

TEST(ShellConsole, OpenCloseCyclesLeaveNoThread) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  ConsoleCapture cap;
  CShellConsole& console = CShellConsole::Instance();
  const int before = ThreadCount();
  // Twenty start/stop cycles, then the thread count must be back to its starting value, so each
  // Stop joins its reader thread.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(console.Start(pty.slave));
    EXPECT_TRUE(console.Running());
    EXPECT_TRUE(console.Stop()) << "cycle " << i;
    EXPECT_FALSE(console.Running());
  }
  EXPECT_EQ(ThreadCount(), before);
  // Start must refuse a descriptor that is not a terminal. The Stop after it covers the case where
  // stdin is a terminal and the reader did start.
  EXPECT_FALSE(console.Start(STDIN_FILENO) && !isatty(STDIN_FILENO)) << "no reader on a pipe or file";
  console.Stop();
}

TEST(ShellConsole, ReaderRunsTypedLines) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  P2PShellAddCommand("typed_cmd", &TypedCmd, "counts");
  ConsoleCapture cap;
  CShellConsole& console = CShellConsole::Instance();
  ASSERT_TRUE(console.Start(pty.slave));
  const char line[] = "typed_cmd\n";
  // Bytes written to the master side arrive as typed input on the slave the reader uses.
  ASSERT_EQ(write(pty.master, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
  // Polls for at most 500 × 10 ms, which is 5 s.
  for (int i = 0; i < 500 && g_typed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(console.Stop());
  EXPECT_EQ(g_typed.load(), 1);
}

TEST(ShellLoop, EndsAtExitYesOrEndOfInput) {
  ConsoleCapture cap;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The script holds a blank line, a padded "exit yes" and a trailing "version" that must not run.
  const char script[] = "version\n\n  exit  yes\nversion\n";
  ASSERT_EQ(write(fds[1], script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
  EXPECT_EQ(CShellConsole::RunLoop(fds[0]), 0);
  const std::string out = cap.out();
  // find equals rfind only when "Build:" occurs exactly once, or never.
  EXPECT_EQ(out.find("Build:"), out.rfind("Build:")) << "nothing runs after exit yes: " << out;
  // rfind at position 0 checks that the output begins with "->".
  EXPECT_EQ(out.rfind("->", 0), 0u) << "starts with the prompt";
  // End of input without exit; the last line lacks its line end.
  cap.Clear();
  // A single "v" with no line end. Once its writer is closed the pipe hits end of input, and the
  // partial line must still run before RunLoop returns 0.
  const char rest[] = "v";
  close(fds[1]);
  int more[2];
  ASSERT_EQ(pipe(more), 0);
  ASSERT_EQ(write(more[1], rest, 1), 1);
  close(more[1]);
  EXPECT_EQ(CShellConsole::RunLoop(more[0]), 0);
  EXPECT_NE(cap.out().find("Build:"), std::string::npos);
  close(more[0]);
  close(fds[0]);
}

}  // namespace
