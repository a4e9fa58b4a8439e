// The shared library must export the 30 C functions of the public header and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace {

const std::set<std::string> kExports = {
    "P2PInit",          "P2PClose",           "P2PSetTracker",    "P2PSetNameServer", "P2PModifyLisen",
    "P2PSetClientType", "P2PGetClientType",   "P2PSetSpeedLimit", "P2PSetSyncSpeed",  "P2PNewTask",
    "P2PGetTaskFromUrl", "P2PStart",          "P2PPause",         "P2PDelete",        "P2PGetStatus",
    "P2PGetSpeed",      "P2PGetCapability",   "P2PGetFileSize",   "P2PGetFileName",   "PPParseUrl",
    "P2PAddShareFile",  "P2PRemoveShareFile", "P2PSyncGameTo",    "P2PDeployGameTo",  "P2PSyncGameFrom",
    "P2PSyncPath",      "P2POpenDbg",         "P2PCloseDbg",      "P2PBeginShell",    "P2PShellAddCommand"};

TEST(SharedLibrary, ExportsExactlyTheThirtyFunctions) {
  std::string out;
  ASSERT_EQ(tovrek::test::RunCommand({"/usr/bin/nm", "-D", "--defined-only", TOVREK_SHARED_LIB}, &out), 0) << out;
  std::set<std::string> ours;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, kind, name;
    if (!(fields >> addr >> kind >> name)) continue;
    // Versioned symbol definitions (the "TOVREK" map node, if any) are not functions.
    if (kind == "A") continue;
    ours.insert(name);
  }
  EXPECT_EQ(ours, kExports);
}

}  // namespace
