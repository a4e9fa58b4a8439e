// The core commands of the debug shell: help, exit, dump, the system log, the version and
// the runtime's task, timer and packet trace views. Registered before the client commands,
// in the order the help listing shows.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "api/engine.h"
#include "api/shell_cmd.h"
#include "api/shell_dump.h"
#include "api/shell_interpreter.h"
#include "net/net_trace.h"
#include "runtime/system_log.h"
#include "runtime/tee_task.h"
#include "runtime/tee_timer.h"
#include "runtime/timer_service.h"

namespace tovrek::api {

namespace {

constexpr const char* kVersionText = "2.95.1875";
constexpr const char* kBuildDate = "Oct 31 2011";
constexpr const char* kBuildTime = "17:08:03";

int32_t ShowTask(const char*) {
  tee_task_list_print();
  return 0;
}

int32_t Help(const char* arg) {
  const std::string name = arg ? arg : "";
  if (!name.empty()) {
    std::optional<CShellCmd> cmd = CShellCmdTable::Instance().Find(name);
    if (!cmd) {
      SHELL_OUT("No such command! :%s\n", name.c_str());
      return 0;
    }
    SHELL_OUT("%-18s\t\t%s.\n", cmd->name.c_str(), cmd->help.c_str());
    return 0;
  }
  for (const CShellCmd& c : CShellCmdTable::Instance().List()) {
    SHELL_OUT("%-18s\t\t%s.\n", c.name.c_str(), c.help.c_str());
  }
  return 0;
}

int32_t Exit(const char* arg) {
  if (arg && std::string(arg) == "yes") {
    if (CShellSession* s = CShellSession::Current()) s->RequestExit();
  }
  return 0;
}

int32_t Dump(const char*) {
  std::string path;
  if (WriteShellDump(&path) != 0) {
    SHELL_ERR("dump: cannot write %s; the process keeps running\n", path.c_str());
    return -1;
  }
  SHELL_OUT("dump written to %s; closing\n", path.c_str());
  // An orderly end: the engine shuts down as it does for the host, then the process
  // leaves with status 0. The console's writer may point at a session that ends with us.
  P2PClose();
  ConsoleSetWriter(nullptr);
  ConsoleSetOpen(false);
  std::exit(0);
}

int32_t FlushLog(const char*) {
  CSystemLog::Instance().Flush();
  return 0;
}

int32_t LogLevel(const char* arg) {
  CSystemLog& log = CSystemLog::Instance();
  const std::string text = arg ? arg : "";
  const bool isNumber = !text.empty() && text[0] >= '0' && text[0] <= '9';
  const int32_t level = ShellNumber(text);
  if (!isNumber || level > LOG_DEBUG) {
    SHELL_OUT("Pls input LOG level Curr Leve:%d\n", log.filter_level());
    return 0;
  }
  log.Init(log.buffer_limit(), level, 0);
  return 0;
}

int32_t Version(const char*) {
  SHELL_OUT("%s Build:%s:%s\n", kVersionText, kBuildDate, kBuildTime);
  return 0;
}

int32_t ShowTimer(const char*) {
  // The list is printed on the timer thread; waiting for it keeps the lines inside this
  // command's output.
  if (std::shared_ptr<CEngineLife> life = EnterEngine()) {
    life->Timers().PrintList();
    life->Timers().Sync();
  } else {
    tee_timer_service().PrintList();
    tee_timer_service().Sync();
  }
  return 0;
}

// The packet trace switch of this engine (or the process default before P2PInit).
template <class Pick>
int32_t NetPackSwitch(const char* arg, Pick pick) {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  tovrek::net::NetTraceSwitches& switches = life ? life->Context().traces.net : tovrek::net::DefaultNetTraceSwitches();
  std::atomic<uint32_t>& setting = pick(switches);
  in_addr addr{};
  const std::string text = arg ? arg : "";
  if (!text.empty() && inet_pton(AF_INET, text.c_str(), &addr) == 1 && ntohl(addr.s_addr) > 1) {
    setting.store(ntohl(addr.s_addr));
    SHELL_OUT("Netfilter to :[%s]\n", text.c_str());
    return 0;
  }
  const uint32_t now = setting.load() == 0 ? 1 : 0;
  setting.store(now);
  SHELL_OUT(">%u<", now);
  return 0;
}

int32_t ShowNetpackRecv(const char* arg) {
  return NetPackSwitch(arg, [](tovrek::net::NetTraceSwitches& s) -> std::atomic<uint32_t>& { return s.recv; });
}

int32_t ShowNetpackSent(const char* arg) {
  return NetPackSwitch(arg, [](tovrek::net::NetTraceSwitches& s) -> std::atomic<uint32_t>& { return s.send; });
}

int32_t ShowSynctoInfo(const char*) {
  std::shared_ptr<CEngineLife> life = EnterEngine();
  if (!life) return 0;
  const bool now = !life->Context().traces.syncTo.load();
  life->Context().traces.syncTo.store(now);
  SHELL_OUT(now ? "show syncto enable!!\n" : "show syncto disabled!!\n");
  return 0;
}

}  // namespace

void RegisterCoreShellCommands(CShellCmdTable& t) {
  t.Add("i", &ShowTask, "sync for show_task command");
  t.Add("h", &Help, "sync for help command");
  t.Add("help", &Help, "show help information");
  t.Add("exit", &Exit, "Will exit Programm!!");
  t.Add("dump", &Dump, "write a state dump, then close the node and exit");
  t.Add("fluslog", &FlushLog, "Flush log messages");
  t.Add("log_level", &LogLevel, "Set log Filter Level");
  t.Add("version", &Version, "Show SVN Version");
  t.Add("v", &Version, "Show SVN Version");
  t.Add("show_task", &ShowTask, "show system task information");
  t.Add("show_timer", &ShowTimer, "show system timer information");
  t.Add("show_netpack_recv", &ShowNetpackRecv, "show recv or sent message packet");
  t.Add("show_netpack_sent", &ShowNetpackSent, "show sent message packet");
  t.Add("show_syncto_info", &ShowSynctoInfo, "show syncto info");
}

}  // namespace tovrek::api
