#pragma once
// What every long-running `tovrek` command that hosts a node does the same way: read
// HOST:PORT options, point the engine at its program folder and lock IP, keep SIGINT and
// SIGTERM for its own sigwait, and tell which ports the node bound (read from the sockets
// the node opened, so a port that moved is reported as it is).

#include <signal.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace CLI {
class App;
}
namespace tovrek::api {
class CShellSocketServer;
}

namespace tovrek::cli {

struct BoundPorts {
  uint16_t udp = 0;
  uint16_t tcp = 0;
  uint16_t http = 0;
};

// Adds --home DIR, --lock-ip IP and --trace, which every command that runs a node takes.
void AddNodeHostOptions(CLI::App* cmd, std::string* home, std::string* lockIp, bool* trace);

// "host:port" with a port 1-65535; false when the text is not of that form.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port);

// `text` as IPV4:PORT for `option` (the node a job talks to: --to, --from); false, with
// what is wrong on standard error, otherwise.
bool ParseNodeTarget(const std::string& text, const char* option, std::string* ip, uint16_t* port);

struct ServerAddr {
  std::string host;
  uint16_t port = 0;
};

// Every text of `texts` as HOST:PORT; false, naming `option` and the text on standard
// error, for the first that is not.
bool ParseServers(const std::vector<std::string>& texts, const char* option, std::vector<ServerAddr>* out);

// --lock-ip: an IPv4 address of this machine (empty: every address). false, with the
// reason on standard error, otherwise.
bool CheckLockIp(const std::string& lockIp);

// The node's three ports (UDP `port`, TCP `port` + 10, HTTP `port` + 20) on the lock IP
// (or every address) are free. false, naming the port that is taken and the option, on
// standard error. The engine would move on to the next free port, which getters and
// pushers pointed at the asked one would never find, so the commands refuse instead.
bool CheckNodePorts(const std::string& lockIp, uint16_t port, const char* option = "--port");
// What CheckNodePorts would say, without the option: "" when the three ports are free.
std::string NodePortProblem(const std::string& lockIp, uint16_t port);

// A base port P whose three ports are free, for a node whose ports nobody is told
// (0 when none was found).
uint16_t PickFreeNodePort(const std::string& lockIp, uint16_t first);

// Sets TOVREK_HOME (creating the folder when it does not exist yet, so the node's log,
// seeds and shell socket have a place) and TOVREK_LOCK_IP for the engine. false, with the
// reason on standard error, when the folder cannot be made.
bool ApplyNodeEnvironment(const std::string& home, const std::string& lockIp);

// Serves the node's shell to its owner on "tovrek-shell.sock" in the program directory, so
// `tovrek attach` reaches every command that runs a node. Call after ApplyNodeEnvironment
// and before P2PInit (the socket narrows the umask around its bind, before any engine
// thread runs). A shell that cannot listen is said on standard error; the node still runs.
void ServeShellSocket(tovrek::api::CShellSocketServer* server);

// Blocks SIGINT and SIGTERM in the calling thread; the engine's threads, started later,
// inherit the mask, so the two signals reach only a sigwait on the returned set.
sigset_t BlockStopSignals();

// The descriptors open in this process.
std::set<int> OpenDescriptors();

// The UDP port and the two listening TCP ports (the lower one TCP, the higher HTTP) among
// the descriptors not in `before`.
BoundPorts FindBoundPorts(const std::set<int>& before);

// Who may send this node sync-to and deploy orders, and where a sync-to may write. The
// engine refuses every such order while a list is empty.
struct SyncAccess {
  std::vector<std::string> trust;  // IPv4 addresses
  std::vector<std::string> roots;  // folders
};

// Adds --trust IP and --sync-root DIR (both repeatable) to a command.
void AddSyncAccessOptions(CLI::App* cmd, SyncAccess* access);

// Hands the lists to the engine (TOVREK_SYNC_TRUST, TOVREK_SYNC_ROOT; before P2PInit).
// false, with the reason on standard error, for an address that is not IPv4 or a root
// that is not an existing folder.
bool ApplySyncAccess(const SyncAccess& access);

}  // namespace tovrek::cli
