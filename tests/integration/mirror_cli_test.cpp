// `tovrek mirror` as a user runs it, and P2PSyncPath through the shared library as a host
// loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFile;
using tovrek::test::RunCommand;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

TEST(MirrorCli, MirrorsATreeAndReportsErrors) {
  TempDir tmp;
  WriteFile(tmp / "src/bin/game.exe", std::string(300000, 'g'));
  WriteFile(tmp / "src/readme.txt", "hello");
  WriteFile(tmp / "dst/extra.txt", "gone after the mirror");
  const std::string src = (tmp / "src").string(), dst = (tmp / "dst").string();

  std::string out;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "mirror", src, dst}, &out), 0) << out;
  EXPECT_NE(out.find("bin/game.exe"), std::string::npos) << out;
  EXPECT_NE(out.find("mirror done"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(tmp / "dst/bin/game.exe"), std::string(300000, 'g'));
  EXPECT_EQ(ReadFile(tmp / "dst/readme.txt"), "hello");
  EXPECT_FALSE(fs::exists(tmp / "dst/extra.txt"));

  // Trees equal: nothing to copy the second time.
  ASSERT_EQ(RunCommand({TOVREK_BIN, "mirror", src, dst}, &out), 0) << out;
  EXPECT_EQ(out.find("game.exe"), std::string::npos) << out;

  EXPECT_EQ(RunCommand({TOVREK_BIN, "mirror", (tmp / "missing").string(), dst}, &out), 1);
  EXPECT_NE(out.find("Src Directory not exists:[" + (tmp / "missing").string() + "/]"), std::string::npos) << out;
  EXPECT_NE(RunCommand({TOVREK_BIN, "mirror", "--mode", "9", src, dst}, &out), 0);
  EXPECT_NE(RunCommand({TOVREK_BIN, "mirror", "--min-free", "999999999999", src, dst}, &out), 0);
  EXPECT_NE(out.find("space is too low"), std::string::npos) << out;
}

TEST(MirrorCli, InterruptCancelsTheCopyWithoutLeavingAPartialFile) {
  TempDir tmp;
  WriteFile(tmp / "src/big.bin", std::string(4 << 20, 'b'));  // 16 s at 256 KB/s
  ChildProcess child;
  ASSERT_TRUE(child.Start({TOVREK_BIN, "mirror", "--limit", "256", (tmp / "src").string(), (tmp / "dst").string()}));
  ASSERT_TRUE(child.WaitForOutput("big.bin", 10s)) << child.output();
  EXPECT_EQ(child.Stop(SIGINT, 10s), 1) << child.output();
  EXPECT_NE(child.output().find("ErrorCode:[" + std::to_string(ECANCELED) + "]"), std::string::npos) << child.output();
  EXPECT_TRUE(fs::is_empty(tmp / "dst"));
}

TEST(SyncPathExport, ErrorBufferRules) {
  void* lib = ::dlopen(TOVREK_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto sync = reinterpret_cast<decltype(&P2PSyncPath)>(::dlsym(lib, "P2PSyncPath"));
  ASSERT_NE(sync, nullptr);
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a");
  const std::string missing = (tmp / "missing").string(), dst = (tmp / "dst").string();
  struct Case {
    int32_t size;
    const char* expect;  // buffer content after the call; the byte after it stays '#'
  } cases[] = {{1, ""}, {10, "Src Direc"}, {0, "#"}};
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(sync(missing.c_str(), dst.c_str(), 4, 0, nullptr, 0, 0, buf, c.size, nullptr), 1);
    EXPECT_EQ(std::string(buf, std::strlen(c.expect)), c.expect) << c.size;
    if (c.size > 0) {
      EXPECT_EQ(buf[c.size - 1], '\0');
      EXPECT_EQ(buf[c.size], '#');
    }
  }
  EXPECT_EQ(sync(missing.c_str(), dst.c_str(), 4, 0, nullptr, 0, 0, nullptr, 64, nullptr), 1);
  EXPECT_EQ(sync(nullptr, dst.c_str(), 4, 0, nullptr, 0, 0, nullptr, 0, nullptr), 1);
  char buf[8] = "#######";
  EXPECT_EQ(sync((tmp / "src").string().c_str(), dst.c_str(), 7, 0, nullptr, 0, 0, buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "#######") << "success leaves the buffer alone";
  EXPECT_EQ(ReadFile(tmp / "dst/a.txt"), "a");
  ::dlclose(lib);
}

}  // namespace
