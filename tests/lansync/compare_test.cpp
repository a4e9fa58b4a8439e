// The directory mirror: modes, mirror deletions, case, permissions, free space, cancel and
// the speed limiter (driven by a manual clock).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lansync/compare.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

// Kernels have answered copy_file_range with 0 before the end of a file on some file
// systems (pseudo and network ones), which cannot be arranged on demand here: this test
// program's copy_file_range can be told to answer 0 at once. Unarmed it is the C library's.
std::atomic<bool> g_kernel_copy_says_end{false};

extern "C" ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t len,
                                   unsigned int flags) {
  using Fn = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "copy_file_range"));
  if (g_kernel_copy_says_end.load()) return 0;
  return real(in, in_off, out, out_off, len, flags);
}

namespace fs = std::filesystem;
using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

void SetMTime(const fs::path& p, time_t sec) {
  const timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

bool Sync(const fs::path& src, const fs::path& dst, int32_t mode, std::string* err = nullptr,
         uint64_t required_free = 0) {
  TCompare compare(src.string(), dst.string(), mode, 0, static_cast<uint32_t>(required_free),
                   static_cast<uint32_t>(required_free >> 32), nullptr, nullptr);
  std::string text;
  bool ok = compare.Execute(text);
  if (err) *err = text;
  return ok;
}

// Everything under `root` that a mirror must reproduce: content, last-write time and
// permission bits of files, times and bits of folders.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      v += " dir";
    } else if (S_ISLNK(st.st_mode)) {
      v += " link " + fs::read_symlink(e.path()).string();
    } else {
      v += " " + ReadFile(e.path());
    }
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

struct ModeCase {
  int32_t mode;
  // Which destination files end up with the source's content, and whether the extra stays.
  bool same, dst_older, dst_newer, extra_kept;
};

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTable, CopiesWhatTheModeSays) {
  const ModeCase c = GetParam();
  TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  for (const char* name : {"same.txt", "dst_older.txt", "dst_newer.txt", "new.txt"}) {
    WriteFile(src / name, std::string("S-") + name);
    SetMTime(src / name, 2000000);
  }
  for (const char* name : {"same.txt", "dst_older.txt", "dst_newer.txt", "extra.txt"}) {
    WriteFile(dst / name, std::string("D-") + name);  // same length as the source's
  }
  SetMTime(dst / "same.txt", 2000000);
  SetMTime(dst / "dst_older.txt", 1000000);
  SetMTime(dst / "dst_newer.txt", 3000000);
  SetMTime(dst / "extra.txt", 2000000);

  std::string err;
  ASSERT_TRUE(Sync(src, dst, c.mode, &err)) << err;
  auto from_src = [&](const char* name) { return ReadFile(dst / name) == std::string("S-") + name; };
  EXPECT_EQ(from_src("same.txt"), c.same);
  EXPECT_EQ(from_src("dst_older.txt"), c.dst_older);
  EXPECT_EQ(from_src("dst_newer.txt"), c.dst_newer);
  EXPECT_TRUE(from_src("new.txt")) << "missing files are copied in every mode";
  EXPECT_EQ(fs::exists(dst / "extra.txt"), c.extra_kept);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTable,
                         ::testing::Values(ModeCase{0, false, false, false, true},
                                           ModeCase{1, false, true, true, true},
                                           ModeCase{2, false, true, false, true},
                                           ModeCase{3, true, true, true, true},
                                           ModeCase{4, false, true, true, false},
                                           // every other value is the mirror mode
                                           ModeCase{5, false, true, true, false},
                                           ModeCase{7, false, true, true, false},
                                           ModeCase{-1, false, true, true, false}));

TEST(Compare, MirrorReplacesAFileThatDiffersOnlyInCase) {
  TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  WriteFile(src / "Data/Game.EXE", "new");
  WriteFile(dst / "data/game.exe", "old");
  SetMTime(src / "Data/Game.EXE", 1000);
  SetMTime(dst / "data/game.exe", 1000);
  std::string err;
  ASSERT_TRUE(Sync(src, dst, 4, &err)) << err;
  EXPECT_EQ(ReadFile(dst / "Data/Game.EXE"), "new");
  EXPECT_FALSE(fs::exists(dst / "data"));
  EXPECT_EQ(Snapshot(src), Snapshot(dst));
}

TEST(Compare, OtherModesWriteIntoTheDestinationsSpellingOfAName) {
  TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  WriteFile(src / "Data/Game.EXE", "new");
  WriteFile(src / "Data/Sub/added.bin", "added");
  WriteFile(dst / "data/game.exe", "old");
  SetMTime(src / "Data/Game.EXE", 2000);
  SetMTime(dst / "data/game.exe", 1000);
  std::string err;
  ASSERT_TRUE(Sync(src, dst, 1, &err)) << err;
  // As on a case-insensitive file system: one file, updated under its existing name.
  EXPECT_EQ(ReadFile(dst / "data/game.exe"), "new");
  EXPECT_EQ(ReadFile(dst / "data/Sub/added.bin"), "added");
  EXPECT_FALSE(fs::exists(dst / "Data"));
}

TEST(Compare, MirrorDeletesExtrasAndCarriesReadOnlyFilesTimesAndBits) {
  TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst", outside = tmp / "outside";
  WriteFile(src / "bin/game.exe", "binary");
  WriteFile(src / "readonly.cfg", "source settings");
  ::chmod((src / "readonly.cfg").c_str(), 0444);
  fs::create_directories(src / "empty/dir");
  ::chmod((src / "bin").c_str(), 0555);
  // Destination: a read-only file to replace, extra files and folders (one of them
  // read-only, one nested), and a link to a folder outside that must not be followed.
  WriteFile(dst / "readonly.cfg", "old settings, other length");
  ::chmod((dst / "readonly.cfg").c_str(), 0444);
  WriteFile(dst / "old/deep/er/file.dat", "x");
  WriteFile(dst / "old/ro.dat", "y");
  ::chmod((dst / "old/ro.dat").c_str(), 0444);
  ::chmod((dst / "old/deep").c_str(), 0555);
  WriteFile(dst / "stale.tmp", "z");
  WriteFile(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, dst / "link");

  std::string err;
  ASSERT_TRUE(Sync(src, dst, 4, &err)) << err;
  EXPECT_EQ(Snapshot(src), Snapshot(dst));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");

  // A second run finds nothing to copy, also through the read-only folder it made.
  TCompare again(src.string(), dst.string(), 4, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(again.Execute(err)) << err;
  EXPECT_EQ(again.CopiedFiles(), 0u);
  EXPECT_EQ(Snapshot(src), Snapshot(dst));
  ::chmod((src / "bin").c_str(), 0755);
  ::chmod((dst / "bin").c_str(), 0755);
}

TEST(Compare, NoModeCopiesThroughADestinationLinkToAFolderOutside) {
  // The destination holds a link where the source has a folder. The mirror replaces the
  // link by a folder; the other modes delete nothing, so they must refuse instead of
  // copying the folder's files to wherever the link points.
  for (int32_t mode : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    const fs::path src = tmp / "src", dst = tmp / "dst", outside = tmp / "outside";
    WriteFile(src / "sub/deeper/a.txt", "game");
    WriteFile(outside / "keep.txt", "keep");
    fs::create_directories(dst);
    fs::create_directory_symlink(outside, dst / "sub");
    std::string err;
    const bool ok = Sync(src, dst, mode, &err);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
    if (mode == 4) {
      ASSERT_TRUE(ok) << err;
      EXPECT_FALSE(fs::is_symlink(dst / "sub"));
      EXPECT_EQ(ReadFile(dst / "sub/deeper/a.txt"), "game");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "Can not create directory:" + (dst / "sub").string());
      EXPECT_TRUE(fs::is_symlink(dst / "sub"));
    }
  }
}

TEST(Compare, ASizeChangeWithTheSameTimeIsCopiedInTimeModes) {
  // A file cut short by a crash after an earlier run keeps the source's time.
  TempDir tmp;
  const fs::path src = tmp / "src", dst = tmp / "dst";
  WriteFile(src / "f.pak", "complete content");
  WriteFile(dst / "f.pak", "");
  SetMTime(src / "f.pak", 5000);
  SetMTime(dst / "f.pak", 5000);
  std::string err;
  ASSERT_TRUE(Sync(src, dst, 1, &err)) << err;
  EXPECT_EQ(ReadFile(dst / "f.pak"), "complete content");
}

TEST(Compare, RootErrors) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  fs::create_directory(tmp / "src");
  struct Case {
    std::string src, dst, text;
  } cases[] = {
      {"", (tmp / "dst").string(), "Src Directory is empty!"},
      {(tmp / "src").string(), "", "Dst Directory is empty!"},
      {(tmp / "nosrc").string(), (tmp / "dst").string(), "Src Directory not exists:[" + (tmp / "nosrc").string() + "/]"},
      {(tmp / "src").string(), (tmp / "file/sub").string(),
       "Dst Directory not exists and create fail! [" + (tmp / "file/sub").string() + "/]"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(Sync(c.src, c.dst, 4, &err));
    EXPECT_EQ(err, c.text);
  }
  std::string err;
  EXPECT_TRUE(Sync(tmp / "src", tmp / "made/deep", 4, &err)) << "a missing destination is created";

  // Trees inside each other are refused before anything is touched, links resolved.
  WriteFile(tmp / "src/game.exe", "x");
  fs::create_directory_symlink(tmp / "src", tmp / "link");
  const std::map<std::string, std::string> before = Snapshot(tmp.path());
  for (const auto& [src, dst] : std::vector<std::pair<fs::path, fs::path>>{{tmp / "src", tmp / "src"},
                                                                           {tmp / "src", tmp / "src/copy"},
                                                                           {tmp / "src", tmp / "link/new/copy"},
                                                                           {tmp / "src", tmp.path()},
                                                                           {tmp / "link", tmp / "src/"}}) {
    EXPECT_FALSE(Sync(src, dst, 4, &err)) << src << " -> " << dst;
    EXPECT_EQ(err.rfind("Src and Dst overlap:[", 0), 0u) << err;
  }
  EXPECT_EQ(Snapshot(tmp.path()), before);
  EXPECT_TRUE(Sync(tmp / "src", tmp / "srcx", 4, &err)) << "a sibling whose name starts alike is no overlap";
}

TEST(Compare, RequiredFreeSpaceLargerThanTheVolumeFailsBeforeCopying) {
  TempDir tmp;
  WriteFile(tmp / "src/a.bin", "data");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
  const uint64_t volume = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  std::string err;
  EXPECT_FALSE(Sync(tmp / "src", tmp / "dst", 4, &err, volume + 1));
  EXPECT_EQ(err.rfind("Path:[" + (tmp / "dst").string() + "/:] in disk, space is too low:[", 0), 0u) << err;
  EXPECT_TRUE(fs::is_empty(tmp / "dst"));
  EXPECT_TRUE(Sync(tmp / "src", tmp / "dst", 4, &err, 1)) << err;
}

TEST(Compare, SizeTexts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 BYTE"},
      {1023, "1023 BYTE"},
      {1024, "1.000000 KB"},
      {(1ull << 20) - 512, "1023.500000 KB"},
      {3ull << 20, "3.000000 MB"},
      {3ull << 29, "1.500000 GB"},
      {(1ull << 40) - (1ull << 29), "1023.500000 GB"},
      {5ull << 40, "5.000000 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(TCompare::SizeText(bytes), text) << bytes;
}

// Progress callback that records what it sees and cancels at a chosen call.
struct Recorder {
  int calls = 0;
  int cancel_at = 0;  // 0: never
  uint64_t last_total = 0, last_done = 0;
  double max_speed = 0;
  std::vector<std::string> files;
};

void Record(void* ctx, uint32_t total_lo, uint32_t total_hi, uint32_t, uint32_t, uint32_t, uint32_t,
            uint32_t done_lo, uint32_t done_hi, const char* name, double speed, uint8_t* cancel) {
  auto& r = *static_cast<Recorder*>(ctx);
  ++r.calls;
  r.last_total = (uint64_t{total_hi} << 32) | total_lo;
  r.last_done = (uint64_t{done_hi} << 32) | done_lo;
  r.max_speed = std::max(r.max_speed, speed);
  if (r.files.empty() || r.files.back() != name) r.files.push_back(name);
  if (r.cancel_at != 0 && r.calls >= r.cancel_at) *cancel = 1;
}

class CopyEngine : public ::testing::TestWithParam<bool> {};

TEST_P(CopyEngine, CopiesInChunksAndACancelLeavesNoPartialFile) {
  TempDir tmp;
  std::string big(3 * (64 << 10) + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  WriteFile(tmp / "src/big.bin", big);
  WriteFile(tmp / "dst/big.bin", "previous version");
  SetMTime(tmp / "dst/big.bin", 1);

  Recorder cancelled;
  cancelled.cancel_at = 2;
  TCompare compare((tmp / "src").string(), (tmp / "dst").string(), 4, 0, 0, 0, &cancelled, Record);
  compare.Copier().SetKernelCopy(GetParam());
  compare.Copier().SetChunkBytes(64 << 10);
  std::string err;
  EXPECT_FALSE(compare.Execute(err));
  EXPECT_EQ(err, "Copy file:[" + (tmp / "dst/big.bin").string() + "] fail, ErrorCode:[" + std::to_string(ECANCELED) + "]");
  EXPECT_EQ(cancelled.calls, 2);
  // The old file is untouched and no temporary file is left behind.
  EXPECT_EQ(ReadFile(tmp / "dst/big.bin"), "previous version");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "dst"), fs::directory_iterator()), 1);

  Recorder full;
  TCompare again((tmp / "src").string(), (tmp / "dst").string(), 4, 0, 0, 0, &full, Record);
  again.Copier().SetKernelCopy(GetParam());
  again.Copier().SetChunkBytes(64 << 10);
  ASSERT_TRUE(again.Execute(err)) << err;
  EXPECT_EQ(ReadFile(tmp / "dst/big.bin"), big);
  EXPECT_EQ(full.calls, 4);
  EXPECT_EQ(full.last_total, big.size());
  EXPECT_EQ(full.last_done, big.size());
  EXPECT_EQ(full.files, std::vector<std::string>{"big.bin"});
}

INSTANTIATE_TEST_SUITE_P(KernelAndBuffered, CopyEngine, ::testing::Bool());

TEST(Compare, AKernelCopyThatEndsEarlyIsFinishedByReading) {
  // Taking the early 0 for the end renamed an empty or short file over the real name and
  // reported success; every later run in a time mode "repaired" it the same way.
  TempDir tmp;
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  WriteFile(tmp / "src/game.pak", data);
  g_kernel_copy_says_end = true;
  std::string err;
  const bool ok = Sync(tmp / "src", tmp / "dst", 4, &err);
  g_kernel_copy_says_end = false;
  ASSERT_TRUE(ok) << err;
  const std::string copy = ReadFile(tmp / "dst/game.pak");
  EXPECT_EQ(copy.size(), data.size());
  EXPECT_TRUE(copy == data);
}

tovrek::test::ManualClock* g_clock = nullptr;
int g_sleeps = 0;
void AdvanceClock(uint32_t ms) {
  ++g_sleeps;
  g_clock->Advance(ms);
}

TEST(Compare, SpeedLimitSleepsWhileOverTheLimit) {
  TempDir tmp;
  WriteFile(tmp / "src/a.bin", std::string(1 << 20, 'a'));
  WriteFile(tmp / "src/b.bin", std::string(1000, 'b'));
  tovrek::test::ManualClock clock(5000);
  g_clock = &clock;
  g_sleeps = 0;
  const uint32_t limit = 256 << 10;  // 1 MiB takes 4 s
  Recorder rec;
  TCompare compare((tmp / "src").string(), (tmp / "dst").string(), 4, limit, 0, 0, &rec, Record);
  compare.SetSleepFunction(AdvanceClock);
  std::string err;
  ASSERT_TRUE(compare.Execute(err)) << err;
  // Time only moves while the limiter sleeps, in 10 ms steps: 4 s for the large file and
  // one step for the small one (1000 bytes within the first millisecond are too fast).
  EXPECT_EQ(clock.now() - 5000, 4000u + 10u);
  EXPECT_EQ(g_sleeps, 401);
  EXPECT_LE(rec.max_speed, limit);
  EXPECT_EQ(ReadFile(tmp / "dst/a.bin").size(), 1u << 20);
  g_clock = nullptr;
}

}  // namespace
