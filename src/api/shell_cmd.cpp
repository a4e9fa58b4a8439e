#include "api/shell_cmd.h"

#include "runtime/no_destructor.h"

namespace tovrek::api {

namespace {

int32_t CloseP2p(const char*) { return P2PClose(); }

}  // namespace

CShellCmdTable& CShellCmdTable::Instance() {
  // Never destroyed: a console reader or a socket session may still look a command up
  // while the process exits.
  static NoDestructor<CShellCmdTable> table;
  static const bool registered = [] {
    RegisterCoreShellCommands(*table);
    RegisterClientShellCommands(*table);
    table->Add("close_p2p", &CloseP2p, "close_p2p_system");
    return true;
  }();
  (void)registered;
  return *table;
}

int CShellCmdTable::Add(const char* name, FShellCmdFunc handler, const char* help) {
  if (!name || !*name) return -1;
  tovrek::MutexLock lock(&m_Mutex);
  m_Cmds.push_back(CShellCmd{name, handler, help ? help : ""});
  return 0;
}

std::optional<CShellCmd> CShellCmdTable::Find(const std::string& name) const {
  tovrek::MutexLock lock(&m_Mutex);
  for (const CShellCmd& c : m_Cmds) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

void CShellCmdTable::Clear() {
  std::vector<CShellCmd> gone;
  tovrek::MutexLock lock(&m_Mutex);
  gone.swap(m_Cmds);
}

// A host may unload the library (dlclose) and load it again: the table object itself is
// never destroyed (see Instance), but its commands are given back, or every load would
// leave a table's worth of memory behind. A look-up after this finds nothing.
__attribute__((destructor)) static void ReleaseShellCommandsOnUnload() { CShellCmdTable::Instance().Clear(); }

std::vector<CShellCmd> CShellCmdTable::List() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Cmds;
}

size_t CShellCmdTable::Size() const {
  tovrek::MutexLock lock(&m_Mutex);
  return m_Cmds.size();
}

}  // namespace tovrek::api
