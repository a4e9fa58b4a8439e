#pragma once
// CShellCmd and the process-wide command table of the debug shell. The table keeps the
// commands in registration order; a name is matched exactly and the first entry with it
// answers, so registering a name twice keeps both and the later one never runs (a host
// cannot shadow a built-in command by adding its own of the same name).
//
// The built-in commands are registered once, the first time the table is used: core
// commands first, then the client commands, then "close_p2p". The table only grows.
//
// Threads: any. Lookups copy the entry out under the table's lock, so a handler always
// runs without the lock held and may itself add commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/thread_annotations.h"
#include "tovrek/tovrek.h"

namespace tovrek::api {

struct CShellCmd {
  std::string name;
  FShellCmdFunc handler = nullptr;  // null: the command exists but does nothing (-1)
  std::string help;
};

class CShellCmdTable {
 public:
  // The process-wide table, with the built-in commands in it.
  static CShellCmdTable& Instance();

  CShellCmdTable() = default;
  CShellCmdTable(const CShellCmdTable&) = delete;
  CShellCmdTable& operator=(const CShellCmdTable&) = delete;

  // Appends; a null or empty name is refused (-1), else 0.
  int Add(const char* name, FShellCmdFunc handler, const char* help);
  // The first command of that name.
  std::optional<CShellCmd> Find(const std::string& name) const;
  // Every command in table order.
  std::vector<CShellCmd> List() const;
  // Forgets every command and gives their memory back (the library being unloaded).
  void Clear();
  size_t Size() const;

 private:
  mutable tovrek::Mutex m_Mutex;
  std::vector<CShellCmd> m_Cmds GUARDED_BY(m_Mutex);
};

// Registers the 44 built-in commands in their fixed order (shell_commands_core.cpp,
// shell_commands_client.cpp).
void RegisterCoreShellCommands(CShellCmdTable& table);
void RegisterClientShellCommands(CShellCmdTable& table);

}  // namespace tovrek::api
