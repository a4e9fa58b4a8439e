// Every fenced block of the README marked "bash runnable" runs as an operator would paste
// it: in bash, with `tovrek` on the PATH, each /tmp/ path moved into a scratch folder of
// its own, on the loopback addresses the block names. A block passes when it ends with
// status 0; it runs with `set -e`, so any command in it that fails fails the block. An
// example that stops working (an option renamed, a line that changed, a missing mkdir)
// fails here before an operator finds it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovrek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Example {
  int line = 0;  // of the opening fence, for the failure message
  std::string text;
};

std::vector<Example> RunnableExamples(const std::string& readme) {
  std::vector<Example> out;
  std::istringstream in(readme);
  std::string line;
  int number = 0;
  Example* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (open) {
      if (line.rfind("```", 0) == 0) {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
    } else if (line == "```bash runnable") {
      out.push_back({number, ""});
      open = &out.back();
    }
  }
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs one example in a session of its own, so whatever it leaves running is stopped with
// it. The exit status and the output.
int RunExample(const Example& example, const fs::path& scratch, std::string* output) {
  const fs::path script = scratch / "example.sh";
  const std::string bin = fs::path(TOVREK_BIN).parent_path().string();
  WriteFile(script, "set -e\nexport PATH='" + bin + "':\"$PATH\"\ncd '" + scratch.string() + "'\n" +
                        Replace(example.text, "/tmp/", scratch.string() + "/"));
  ChildProcess shell;
  if (!shell.Start({"/usr/bin/setsid", "/bin/bash", script.string()})) return -1;
  const pid_t group = shell.pid();
  const int status = shell.Wait(240s);
  *output = shell.output();
  // The example's own `kill` lines stop its nodes; this catches a block that failed
  // before it got there.
  ::kill(-group, SIGTERM);
  std::this_thread::sleep_for(200ms);
  ::kill(-group, SIGKILL);
  return status;
}

TEST(ReadmeExamples, EveryRunnableBlockRunsAsPasted) {
  const std::string readme = ReadFile(fs::path(TOVREK_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty());
  const std::vector<Example> examples = RunnableExamples(readme);
  // The node, sharing, download, swarm, LAN and tracker sections each carry one at least.
  ASSERT_GE(examples.size(), 6u);
  for (const Example& example : examples) {
    TempDir scratch;
    std::string out;
    const int status = RunExample(example, scratch.path(), &out);
    EXPECT_EQ(status, 0) << "README.md line " << example.line << ":\n" << example.text << "--- output:\n" << out;
  }
}

}  // namespace
}  // namespace tovrek::test
