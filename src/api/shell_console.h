#pragma once
// CShellConsole: the reader side of the debug console. On this platform the console is
// the process's terminal: while the console is open a reader thread prints the prompt,
// reads lines from standard input and runs them in a console session. It is started only
// when standard input is a terminal, so a host whose input is a pipe or a file keeps it.
//
// The reader never blocks in a read it cannot leave: it polls standard input together
// with a wake pipe, so Stop ends and joins it at once, also while nobody types.
//
// Also the read loop of P2PBeginShell (RunLoop), on the caller's thread, until "exit yes"
// or the end of its input.
//
// Threads: Start and Stop from host threads (serialised by the console's lock). Owned by
// the shell exports for the whole process (never destroyed).

#include <thread>

#include "runtime/thread_annotations.h"

namespace tovrek::api {

class CShellConsole {
 public:
  static CShellConsole& Instance();

  // Starts the reader thread when fd is a terminal and none runs. true when it runs now.
  bool Start(int fd);
  // Stops and joins the reader; true when one ran.
  bool Stop();
  bool Running();

  // Reads lines from fd and runs them in a fresh console session until "exit yes", the
  // end of input or a read error. 0.
  static int RunLoop(int fd);

  CShellConsole() = default;
  CShellConsole(const CShellConsole&) = delete;
  CShellConsole& operator=(const CShellConsole&) = delete;

 private:
  void ReaderThread(int fd, int wakeFd);

  tovrek::Mutex m_Mutex;
  std::thread m_Thread GUARDED_BY(m_Mutex);
  int m_WakePipe[2] GUARDED_BY(m_Mutex) = {-1, -1};
};

}  // namespace tovrek::api
