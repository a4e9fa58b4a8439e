// `tovrek mirror` as a user runs it, and P2PSyncPath through the shared library as a host
// loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(MirrorCli, TheRunAfterAKilledMirrorRemovesItsTemporaryFile) {
  TempDir tmp;
  const std::string big(4 << 20, 'b');  // 16 s at 256 KB/s
  WriteFile(tmp / "src/big.bin", big);
  const std::string src = (tmp / "src").string(), dst = (tmp / "dst").string();
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({TOVREK_BIN, "mirror", "--limit", "256", src, dst}));
    ASSERT_TRUE(child.WaitForOutput("big.bin", 10s)) << child.output();
    EXPECT_EQ(child.Stop(SIGKILL, 10s), 128 + SIGKILL);
  }
  const std::vector<std::string> left = Names(tmp / "dst");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".big.bin.tovrek-", 0), 0u) << left[0];

  std::string out;
  ASSERT_EQ(RunCommand({TOVREK_BIN, "mirror", "--mode", "1", src, dst}, &out), 0) << out;
  EXPECT_EQ(Names(tmp / "dst"), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(ReadFile(tmp / "dst/big.bin") == big);
}

// Overwrites a file in place with bytes of the same size and puts its modification time
// back, as game updaters do; returns once the change time has moved.
bool RewriteInPlace(const fs::path& p, const std::string& bytes) {
  struct stat before {};
  if (::stat(p.c_str(), &before) != 0) return false;
  for (int tries = 0; tries < 1000; ++tries) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after {};
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                    ::futimens(fd, times) == 0 && ::fstat(fd, &after) == 0;
    ::close(fd);
    if (!ok) return false;
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(MirrorCli, ASourceRewrittenDuringAThrottledCopyEndsUpWhole) {
  // The copy takes about a second; the file is rewritten right after its first part went
  // over. Taken as done, the copy would hold old bytes at its head and new ones after.
  TempDir tmp;
  const size_t size = 1 << 20;
  WriteFile(tmp / "src/game.pak", std::string(size, 'a'));
  ChildProcess child;
  ASSERT_TRUE(child.Start({TOVREK_BIN, "mirror", "--limit", "1024", (tmp / "src").string(), (tmp / "dst").string()}));
  ASSERT_TRUE(child.WaitForOutput("game.pak", 10s)) << child.output();
  ASSERT_TRUE(RewriteInPlace(tmp / "src/game.pak", std::string(size, 'n')));
  ASSERT_EQ(child.Wait(30s), 0) << child.output();
  EXPECT_TRUE(ReadFile(tmp / "dst/game.pak") == std::string(size, 'n'));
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
