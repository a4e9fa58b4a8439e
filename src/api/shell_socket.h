#pragma once
// CShellSocketServer: the shell of a running process for its owner. It listens on a
// Unix-domain socket (never on the network) in the program directory, and runs the lines
// a connected client sends in a shell session whose output goes back to that client,
// console lines of the engine included (see shell_interpreter.h). One client at a time;
// "exit yes" or the client's end of input ends its session.
//
// The socket file is made with mode 0600 and only a client of the same user is served
// (SO_PEERCRED). Anything already at the path that is not a socket (a link, a file, a
// FIFO) is left alone and the server does not start; a stale socket of an earlier run is
// replaced. The file is removed on Stop and when the process exits through exit() (the
// shell's "dump"), but only while it is still the socket this server made.
//
// Threads: Start and Stop on the owner's thread; one serving thread of its own, which
// polls its sockets together with a wake pipe so Stop ends it at once. Start it before
// other threads create files: it narrows the process's umask around bind.

#include <sys/types.h>

#include <string>
#include <thread>

namespace tovrek::api {

class CShellSocketServer {
 public:
  // The socket's file name in the program directory.
  static constexpr const char* kSocketName = "tovrek-shell.sock";
  // A line that grows beyond this without its end closes the client.
  static constexpr size_t kMaxPending = 4096;

  CShellSocketServer() = default;
  ~CShellSocketServer() { Stop(); }
  CShellSocketServer(const CShellSocketServer&) = delete;
  CShellSocketServer& operator=(const CShellSocketServer&) = delete;

  // Listens at path. 0, or -1 with *error saying why.
  int Start(const std::string& path, std::string* error);
  void Stop();
  const std::string& path() const { return m_Path; }

  // "<program directory>/tovrek-shell.sock".
  static std::string DefaultPath();

 private:
  void Serve();
  void ServeClient(int fd);

  std::string m_Path;
  int m_Listen = -1;
  int m_Wake[2] = {-1, -1};
  dev_t m_Dev = 0;
  ino_t m_Ino = 0;
  std::thread m_Thread;
};

}  // namespace tovrek::api
