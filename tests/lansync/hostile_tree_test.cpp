// The directory mirror against trees that users and other programs tamper with: a source
// rewritten in place during its copy, leftovers of copies killed outright, special files
// in the source and links in the destination.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lansync/compare.h"
#include "lansync/file_copier.h"
#include "runtime/console_sink.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

void SetMTime(const fs::path& p, time_t sec) {
  const timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What an updater does: overwrite a file in place with content of the same size and put
// its old modification time back. Returns once the file's change time has moved, which
// on a coarse file-system clock can take a tick.
void RewriteInPlace(const fs::path& p, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  for (int tries = 0; tries < 1000; ++tries) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    ::close(fd);
    ASSERT_EQ(after.st_size, before.st_size);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the change time of " << p << " never moved";
}

constexpr size_t kChunk = 64 << 10;

// Progress callback that rewrites the source under the copy right after the first chunk
// of each try, as long as it has rewrites left.
struct Updater {
  fs::path file;
  size_t size = 0;
  int rewrites_left = 0;
  int rewrites_done = 0;
};

void RewriteAfterFirstChunk(void* ctx, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t done_lo, uint32_t, const char* name, double, uint8_t*) {
  auto& u = *static_cast<Updater*>(ctx);
  if (std::string(name) != u.file.filename().string() || done_lo != kChunk || u.rewrites_left == 0) return;
  --u.rewrites_left;
  ++u.rewrites_done;
  RewriteInPlace(u.file, std::string(u.size, static_cast<char>('A' + u.rewrites_done)));
}

TEST(HostileTree, ASourceRewrittenDuringItsCopyIsNeverLeftTorn) {
  // Before the check each case "succeeded" with the first chunk old and the rest new, and
  // the next run saw size and time equal and kept the mixture.
  struct Case {
    int rewrites;  // tries that see the source change
    bool ok;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewrites);
    TempDir tmp;
    const size_t size = 4 * kChunk + 100;
    Updater u{tmp / "src/game.pak", size, c.rewrites, 0};
    WriteFile(u.file, std::string(size, 'A'));
    WriteFile(tmp / "src/z_other.txt", "other");
    WriteFile(tmp / "dst/game.pak", "installed version");
    SetMTime(tmp / "dst/game.pak", 1000);
    TCompare compare((tmp / "src").string(), (tmp / "dst").string(), 1, 0, 0, 0, &u, RewriteAfterFirstChunk);
    compare.Copier().SetChunkBytes(kChunk);
    std::string err;
    const bool ok = compare.Execute(err);
    EXPECT_EQ(u.rewrites_done, c.rewrites);
    EXPECT_EQ(ReadFile(tmp / "dst/z_other.txt"), "other") << "the other files are still copied";
    EXPECT_EQ(Entries(tmp / "dst"), (std::set<std::string>{"game.pak", "z_other.txt"})) << "no temporary left";
    if (c.ok) {
      EXPECT_TRUE(ok) << err;
      EXPECT_TRUE(ReadFile(tmp / "dst/game.pak") == std::string(size, static_cast<char>('A' + c.rewrites)));
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Copy file:[" + (tmp / "dst/game.pak").string() + "] fail, ErrorCode:[" +
                       std::to_string(FileCopier::kSourceChanged) + "]");
    EXPECT_EQ(compare.FailedFiles().size(), 1u);
    EXPECT_EQ(ReadFile(tmp / "dst/game.pak"), "installed version") << "the old copy stays whole";
    // Once the updater is done, the next run brings the file over.
    TCompare again((tmp / "src").string(), (tmp / "dst").string(), 1, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(again.Execute(err)) << err;
    EXPECT_TRUE(ReadFile(tmp / "dst/game.pak") == ReadFile(u.file));
  }
}

pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(HostileTree, TemporariesOfKilledCopiesAreRemovedAndNothingElse) {
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(::getpid());
  const std::string stale = ".game.pak.tovrek-" + dead + "-Ab12Cd";
  const std::string live = ".game.pak.tovrek-" + alive + "-Zz99Yy";
  // Names a user may well have, close to ours but not ours.
  const std::vector<std::string> lookalikes = {
      "game.pak.tovrek-" + dead + "-Ab12Cd",     ".game.pak.tovrek-" + dead + "-Ab12Cd.bak",
      ".game.pak.tovrek-x" + dead + "-Ab12Cd",   ".game.pak.tovrek-" + dead + "-Ab12C",
      ".tovrek-" + dead + "-Ab12Cd",             ".game.pak.tovrek-0-Ab12Cd",
      ".game.pak.tovrek-" + dead + "-Ab.2Cd",    ".game.pak.tovrek-99999999999-Ab12Cd",
  };
  for (int32_t mode : {0, 1, 4}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    WriteFile(tmp / "src/data/game.pak", "new game data");
    WriteFile(tmp / "dst/data" / stale, "half a co");
    WriteFile(tmp / "dst/data" / live, "being written");
    WriteFile(tmp / "dst/elsewhere" / stale, "half a co");
    for (const std::string& name : lookalikes) WriteFile(tmp / "dst/data" / name, "user file");
    // A link named like a leftover is not one of our files; its target stays in any case.
    WriteFile(tmp / "outside.txt", "outside");
    fs::create_symlink(tmp / "outside.txt", tmp / "dst/data" / (".x.tovrek-" + dead + "-Qq11Rr"));

    std::string err;
    TCompare compare((tmp / "src").string(), (tmp / "dst").string(), mode, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(compare.Execute(err)) << err;
    EXPECT_EQ(ReadFile(tmp / "dst/data/game.pak"), "new game data");
    EXPECT_FALSE(fs::exists(tmp / "dst/data" / stale));
    EXPECT_FALSE(fs::exists(tmp / "dst/elsewhere" / stale));
    EXPECT_EQ(ReadFile(tmp / "dst/data" / live), "being written") << "a running copy keeps its file";
    EXPECT_EQ(ReadFile(tmp / "outside.txt"), "outside");
    for (const std::string& name : lookalikes) {
      EXPECT_EQ(fs::exists(tmp / "dst/data" / name), mode != 4) << name << ": only the mirror deletes extras";
    }
  }
}

TEST(HostileTree, SpecialFilesInTheSourceAreSkippedAndNamed) {
  TempDir tmp;
  WriteFile(tmp / "src/game.exe", "binary");
  ASSERT_EQ(::mkfifo((tmp / "src/pipe").c_str(), 0644), 0);
  fs::create_directories(tmp / "src/sub");
  fs::create_symlink("../pipe", tmp / "src/sub/link-to-pipe");
  fs::create_symlink("missing", tmp / "src/dangling");
  fs::create_directory_symlink(tmp / "src/sub", tmp / "src/link-to-folder");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (tmp / "src/sock").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::vector<std::string> expect = {"dangling", "link-to-folder", "pipe", "sock", "sub/link-to-pipe"};
  if (::geteuid() == 0 && ::mknod((tmp / "src/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) {
    expect.push_back("zero");
  }

  std::string console;
  const bool was_open = tovrek::ConsoleIsOpen();
  tovrek::ConsoleSetWriter([&](tovrek::ConsoleStream, std::string_view text) { console += text; });
  tovrek::ConsoleSetOpen(true);
  TCompare compare((tmp / "src").string(), (tmp / "dst").string(), 4, 0, 0, 0, nullptr, nullptr);
  std::string err;
  const bool ok = compare.Execute(err);
  tovrek::ConsoleSetOpen(was_open);
  tovrek::ConsoleSetWriter(nullptr);

  ASSERT_TRUE(ok) << err;
  std::vector<std::string> skipped = compare.SkippedEntries();
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, expect);
  for (const std::string& name : expect) EXPECT_NE(console.find("[" + name + "]"), std::string::npos) << console;
  EXPECT_EQ(Entries(tmp / "dst"), (std::set<std::string>{"game.exe", "sub"}));
  EXPECT_TRUE(fs::is_empty(tmp / "dst/sub"));
}

TEST(HostileTree, APipePutInPlaceOfASourceFileIsRefusedWithoutWaiting) {
  // The listing skips pipes, but one can take a file's place between the listing and its
  // copy; opening it for reading used to wait for a writer for ever.
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  fs::create_directories(tmp / "dst");
  auto copy = std::async(std::launch::async, [&] {
    FileCopier copier;
    uint64_t copied = 0;
    return copier.Copy((tmp / "pipe").string(), (tmp / "dst/pipe").string(),
                       [](uint64_t, uint64_t, bool) { return true; }, &copied);
  });
  if (copy.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Free the blocked reader so the test can end.
    const int fd = ::open((tmp / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    copy.wait();
    FAIL() << "the copy waited on the pipe";
  }
  EXPECT_EQ(copy.get(), EINVAL);
  EXPECT_TRUE(fs::is_empty(tmp / "dst"));
}

TEST(HostileTree, ADestinationLinkOrPipeWhereAFileBelongsIsReplacedNeverWrittenThrough) {
  for (int32_t mode : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    WriteFile(tmp / "src/game.cfg", "source settings");
    WriteFile(tmp / "src/music.dat", "source music");
    SetMTime(tmp / "src/game.cfg", 2000000);
    SetMTime(tmp / "src/music.dat", 2000000);
    WriteFile(tmp / "outside/target.cfg", "outside");
    fs::create_directories(tmp / "dst");
    fs::create_symlink(tmp / "outside/target.cfg", tmp / "dst/game.cfg");
    ASSERT_EQ(::mkfifo((tmp / "dst/music.dat").c_str(), 0644), 0);
    SetMTime(tmp / "dst/game.cfg", 1000);
    SetMTime(tmp / "dst/music.dat", 1000);

    std::string err;
    TCompare compare((tmp / "src").string(), (tmp / "dst").string(), mode, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(compare.Execute(err)) << err;
    EXPECT_EQ(ReadFile(tmp / "outside/target.cfg"), "outside");
    if (mode == 0) {
      // Mode 0 leaves existing names alone, whatever they are.
      EXPECT_TRUE(fs::is_symlink(tmp / "dst/game.cfg"));
      EXPECT_TRUE(fs::is_fifo(tmp / "dst/music.dat"));
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "dst/game.cfg")));
      EXPECT_EQ(ReadFile(tmp / "dst/game.cfg"), "source settings");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "dst/music.dat")));
      EXPECT_EQ(ReadFile(tmp / "dst/music.dat"), "source music");
    }
  }
}

// Runs `body` in a child process as nobody, with the tree under `dir` handed to nobody
// first (root ignores permission bits). Returns the child's exit status: body's result, 2
// when the drop failed, 5 when body threw.
int RunAsNobody(const fs::path& dir, const std::function<int()>& body) {
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return -1;
  }
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(5);  // the child must never return into the test runner
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HostileTree, ACopyIntoAReadOnlyFolderLeavesItReadOnly) {
  // The folder is opened up for the one step that needs it and closed again; the modes
  // that change no attributes used to leave it writable for good.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user held to permission bits";
  TempDir tmp;
  WriteFile(tmp / "src/data/new.bin", "new");
  WriteFile(tmp / "src/data/old.bin", "fresh");
  WriteFile(tmp / "dst/data/old.bin", "stale");
  WriteFile(tmp / "dst/data/extra.bin", "extra");
  SetMTime(tmp / "dst/data/old.bin", 1000);
  ::chmod((tmp / "dst/data").c_str(), 0555);
  const int status = RunAsNobody(tmp.path(), [&] {
    std::string err;
    TCompare compare((tmp / "src").string(), (tmp / "dst").string(), 1, 0, 0, 0, nullptr, nullptr);
    if (!compare.Execute(err)) return 3;
    struct stat st {};
    if (::stat((tmp / "dst/data").c_str(), &st) != 0 || (st.st_mode & 07777) != 0555) return 4;
    return ReadFile(tmp / "dst/data/new.bin") == "new" && ReadFile(tmp / "dst/data/old.bin") == "fresh" &&
                   ReadFile(tmp / "dst/data/extra.bin") == "extra"
               ? 0
               : 6;
  });
  EXPECT_EQ(status, 0) << "2: could not drop to nobody, 3: the run failed, 4: the folder's mode changed, "
                          "5: an exception escaped, 6: wrong content";
}

// Progress callback that runs a test's action once, when the named file starts copying.
struct Intruder {
  std::string when_copying;
  std::function<void()> act;
  bool done = false;
};

void IntrudeOnce(void* ctx, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                 const char* name, double, uint8_t*) {
  auto& in = *static_cast<Intruder*>(ctx);
  if (in.done || in.when_copying != name) return;
  in.done = true;
  in.act();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(HostileTree, AFolderSwappedForALinkMidRunIsNotCopiedThrough) {
  // The run made dst/b; a user swaps it for a link while a/1.bin is copied. The copy of
  // b/2.bin used to follow the link and land outside the tree.
  for (int32_t mode : {1, 4}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    WriteFile(tmp / "src/a/1.bin", "one");
    WriteFile(tmp / "src/b/2.bin", "two");
    fs::create_directories(tmp / "outside");
    Intruder in{"a/1.bin", [&] {
                  fs::rename(tmp / "dst/b", tmp / "moved");
                  fs::create_directory_symlink(tmp / "outside", tmp / "dst/b");
                }};
    TCompare compare((tmp / "src").string(), (tmp / "dst").string(), mode, 0, 0, 0, &in, IntrudeOnce);
    std::string err;
    EXPECT_FALSE(compare.Execute(err));
    ASSERT_TRUE(in.done);
    EXPECT_EQ(err, "Can not create directory:" + (tmp / "dst/b").string());
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  }
}

TEST(HostileTree, ALinkSwappedInBeforeTimesAndBitsAreCopiedIsNotFollowed) {
  // Mirror mode gives destination entries the source's bits at the end of the run. An
  // entry swapped for a link to a private file or folder used to hand those bits to it.
  struct Case {
    const char* entry;  // in both trees, equal except for its bits
    bool dir;
  } cases[] = {{"cfg.ini", false}, {"saves", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir tmp;
    const fs::path src_entry = tmp / "src" / c.entry, dst_entry = tmp / "dst" / c.entry;
    const fs::path secret = tmp / "secret";
    if (c.dir) {
      fs::create_directories(src_entry);
      fs::create_directories(dst_entry);
      fs::create_directories(secret);
    } else {
      WriteFile(src_entry, "settings");
      WriteFile(dst_entry, "settings");
      WriteFile(secret, "private");
      SetMTime(src_entry, 5000);
      SetMTime(dst_entry, 5000);
    }
    ::chmod(src_entry.c_str(), 0755);
    ::chmod(dst_entry.c_str(), 0700);
    ::chmod(secret.c_str(), 0700);
    WriteFile(tmp / "src/game.pak", "new data");
    Intruder in{"game.pak", [&] {
                  fs::remove(dst_entry);
                  fs::create_symlink(secret, dst_entry);
                }};
    TCompare compare((tmp / "src").string(), (tmp / "dst").string(), 4, 0, 0, 0, &in, IntrudeOnce);
    std::string err;
    EXPECT_FALSE(compare.Execute(err));
    ASSERT_TRUE(in.done);
    EXPECT_EQ(err, "Can not set times and attributes:[" + dst_entry.string() + "],errorcode:[" +
                       std::to_string(ELOOP) + "]");
    EXPECT_EQ(ModeOf(secret), 0700u);
    EXPECT_EQ(ReadFile(tmp / "dst/game.pak"), "new data");
  }
}

}  // namespace
