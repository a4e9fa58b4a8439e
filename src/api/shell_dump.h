#pragma once
// The diagnostic dump of the shell's "dump" command: the task list, the timer list, the
// node's identity and state and what the managers of this build hold, written in one
// piece to "log/dump-<pid>-<YYYYmmdd-HHMMSS>.txt" in the program directory.
//
// Threads: a shell command's thread (it holds the console while it collects).

#include <string>

namespace tovrek::api {

// Writes the dump; *path gets its file name either way. 0, or -1 when it cannot be written.
int WriteShellDump(std::string* path);

// The "info" lines of the node (ISP, public and private address, client id and host value);
// empty without a node.
std::string ShellNodeInfoText();

}  // namespace tovrek::api
