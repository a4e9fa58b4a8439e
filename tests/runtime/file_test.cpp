/*
 * Tests for the file, folder, time and byte-order helpers, each on its own temporary folder so
 * cases cannot see each other's files. The readdir defined here replaces the C library's for the
 * whole test program, so listings can be made to fail part-way. That hook stays unarmed at -1
 * except inside the one test that arms it and resets it before asserting. Expected results come
 * from small tables or fixed byte patterns, and symlink cases check a file outside the folder by
 * content, size and mtime.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tee_byte_order.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_time.h"
#include "support/temp_dir.h"

// A listing that fails part-way cannot be made on demand with a real file system (it comes
// from failing disks and network shares), so this test program's readdir can be told to
// fail with EIO after a number of entries. Unarmed it is the C library's.
std::atomic<int> g_readdir_fail_after{-1};

// g_readdir_fail_after of -1 always passes through. A positive value counts down once per call. At
// 0 every call fails with EIO until the value is reset.
extern "C" dirent* readdir(DIR* dir) {
  using Fn = dirent* (*)(DIR*);
  // RTLD_NEXT finds the next readdir in search order, the C library's. It is looked up once.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
  const int left = g_readdir_fail_after.load();
  if (left == 0) {
    errno = EIO;
    return nullptr;
  }
  if (left > 0) g_readdir_fail_after.store(left - 1);
  return real(dir);
}

namespace {

using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

TEST(FileOpen, FlagsDecideCreateTruncateAndFailure) {
  struct Case {
    bool exists;
    uint32_t flags;
    bool opens;
    const char* content_after;  // null: file must not exist afterwards
  } cases[] = {
      {true, 0x100, true, "hello"},     // create flag on an existing file leaves it alone
      {true, 0x300, true, ""},          // create + truncate empties it
      {true, 0x202, true, ""},          // truncate when opened for writing
      {true, 0x400, true, "hello"},     // plain open of an existing file
      {false, 0x000, false, nullptr},   // missing file without create fails
      {false, 0x400, false, nullptr},
      {false, 0x102, true, ""},         // missing file with create
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so one case's file never changes the next.
    TempDir dir;
    std::string path = (dir / "f.bin").string();
    if (c.exists) WriteFile(path, "hello");
    TeeFile fd = tee_file_open_ex(path.c_str(), c.flags, 0);
    EXPECT_EQ(fd != TEE_INVALID_FILE, c.opens) << std::hex << c.flags;
    // Closed even when the open failed; closing TEE_INVALID_FILE returns 0, as the end of the
    // offset test checks.
    tee_file_close(fd);
    if (c.content_after) {
      EXPECT_EQ(ReadFile(path), c.content_after) << std::hex << c.flags;
    } else {
      // 0 means absent, as against -1 for a bad argument.
      EXPECT_EQ(tee_file_exists(path.c_str()), 0);
    }
  }
  EXPECT_EQ(tee_file_open(nullptr), TEE_INVALID_FILE);
  TempDir dir;
  EXPECT_EQ(tee_file_open(dir.str().c_str()), TEE_INVALID_FILE) << "a folder is no file";
}

TEST(FileOpen, ReadOnlyOpenRefusesWrites) {
  TempDir dir;
  std::string path = (dir / "f").string();
  WriteFile(path, "abc");
  TeeFile fd = tee_file_open(path.c_str());
  ASSERT_NE(fd, TEE_INVALID_FILE);
  // The two write calls report a read-only handle differently: the positioned write returns 0
  // bytes, the plain write returns -1.
  EXPECT_EQ(tee_write_file_offset(fd, 0, "x", 1), 0);
  EXPECT_EQ(tee_file_write(fd, "x", 1), -1);
  tee_file_close(fd);
}

TEST(FileOffset, ReadsWithinTheFileOnlyAndWritesAnywhere) {
  TempDir dir;
  std::string path = (dir / "sub" / "f.bin").string();
  // The missing "sub" folder is made along with the file.
  TeeFile fd = tee_file_create_with_path(path.c_str());
  ASSERT_NE(fd, TEE_INVALID_FILE);
  std::string data(100, '\0');
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  ASSERT_EQ(tee_write_file_offset(fd, 0, data.data(), data.size()), 100);
  EXPECT_EQ(tee_file_get_fd_size(fd), 100u);

  char buf[16] = {};
  EXPECT_EQ(tee_read_file_offset(fd, 95, buf, 10), -1) << "past the end";
  // (2^64 − 3) + 10 wraps to 7, which a plain end check would wrongly pass.
  EXPECT_EQ(tee_read_file_offset(fd, ~uint64_t{0} - 2, buf, 10), -1) << "offset + count overflows";
  ASSERT_EQ(tee_read_file_offset(fd, 90, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(90, 10));
  EXPECT_EQ(tee_file_tell(fd), 0u) << "positioned I/O leaves the file position alone";

  // A write beyond the end extends the file; set size cuts it and moves the position.
  ASSERT_EQ(tee_write_file_offset(fd, (uint64_t{1} << 32) + 5, "Z", 1), 1);
  EXPECT_EQ(tee_file_get_fd_size(fd), (uint64_t{1} << 32) + 6);
  ASSERT_EQ(tee_file_set_size(fd, 50), 0);
  EXPECT_EQ(tee_file_get_fd_size(fd), 50u);
  EXPECT_EQ(tee_file_tell(fd), 50u);
  EXPECT_EQ(tee_file_seek(fd, 0, TEE_SEEK_SET), 0u);
  EXPECT_EQ(tee_file_read(fd, buf, 4), 4);
  // Each byte of data equals its index, so byte 3 is 3.
  EXPECT_EQ(buf[3], 3);
  tee_file_close(fd);

  EXPECT_EQ(tee_file_get_fd_size(TEE_INVALID_FILE), TEE_INVALID_SIZE);
  EXPECT_EQ(tee_read_file_offset(TEE_INVALID_FILE, 0, buf, 1), -1);
  EXPECT_EQ(tee_file_close(TEE_INVALID_FILE), 0);
}

TEST(FileName, ExistenceKindSizeMoveAndDelete) {
  TempDir dir;
  std::string f = (dir / "a.txt").string();
  WriteFile(f, "12345");
  EXPECT_EQ(tee_file_exists(f.c_str()), 1);
  EXPECT_EQ(tee_is_file(f.c_str()), 1);
  EXPECT_EQ(tee_is_dir(f.c_str()), 0);
  EXPECT_EQ(tee_is_file(dir.str().c_str()), 0);
  EXPECT_EQ(tee_is_dir(dir.str().c_str()), 1);
  // -1 means the path is missing, unlike 0 for the wrong kind.
  EXPECT_EQ(tee_is_file((dir / "none").c_str()), -1);
  EXPECT_EQ(tee_file_exists(nullptr), -1);
  uint64_t size = 0;
  ASSERT_EQ(tee_get_file_len(f.c_str(), &size), 0);
  EXPECT_EQ(size, 5u);
  std::string g = (dir / "b.txt").string();
  ASSERT_EQ(tee_file_move(f.c_str(), g.c_str()), 0);
  EXPECT_EQ(tee_file_exists(f.c_str()), 0);
  ASSERT_EQ(tee_file_delete(g.c_str()), 0);
  // A second delete of the same name fails.
  EXPECT_EQ(tee_file_delete(g.c_str()), -1);
}

TEST(WriteWhole, PlantedLinksAreNeverWrittenThrough) {
  struct Case {
    const char* link_name;  // planted in the folder, pointing at the sentinel
    const char* why;
  };
  for (const Case& c : {Case{"state.tmp", "the old fixed temporary name"}, Case{"state", "the target name itself"}}) {
    TempDir outside;
    TempDir dir;
    const std::string sentinel = (outside / "precious").string();
    WriteFile(sentinel, "do not touch");
    // The sentinel's mtime is set to 1000000000 s, so a write that keeps its bytes still shows as
    // a new mtime.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, sentinel.c_str(), old_times, 0), 0);
    ASSERT_EQ(symlink(sentinel.c_str(), (dir / c.link_name).c_str()), 0);
    const std::string target = (dir / "state").string();

    ASSERT_EQ(tee_file_write_whole(target.c_str(), "new bytes", 9), 0) << c.why;
    struct stat st {};
    ASSERT_EQ(stat(sentinel.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(sentinel), "do not touch") << c.why;
    // 12 is the length of "do not touch".
    EXPECT_EQ(st.st_size, 12) << c.why;
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << c.why;
    // lstat, not stat, so a target left as a link would show here as not regular.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.why;
    EXPECT_EQ(ReadFile(target), "new bytes") << c.why;
    // Only the target and the planted link may remain; any temporary left behind fails.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "state" || name == c.link_name) << "left behind: " << name;
    }
  }
}

TEST(WriteWhole, AFailedRenameLeavesNoTemporary) {
  TempDir dir;
  const std::string target = (dir / "state").string();
  WriteFile(dir / "state" / "inside", "x");  // a non-empty folder cannot be renamed over
  EXPECT_EQ(tee_file_write_whole(target.c_str(), "new", 3), -1);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // The folder is the only entry, and its content is untouched.
  EXPECT_EQ(names, std::vector<std::string>{"state"});
  EXPECT_EQ(ReadFile(dir / "state" / "inside"), "x");
}

TEST(FileTimes, SetLastWriteTimeIsReadBackExactly) {
  TempDir dir;
  std::string f = (dir / "t").string();
  WriteFile(f, "x");
  // 2009-02-13 23:31:30.1234567 UTC and a time before 1970.
  for (uint64_t ft : {uint64_t{128790822901234567}, uint64_t{100000000001234567}}) {
    TeeFile fd = tee_file_open_ex(f.c_str(), TEE_FILE_READ_WRITE, 0);
    // Set through a handle, read back by path. Exact equality means the full 100 ns tick survives
    // the round trip.
    ASSERT_EQ(set_file_lastwrite_time_fd(fd, ft), 0);
    tee_file_close(fd);
    uint64_t back = 0;
    ASSERT_EQ(tee_get_file_mtime(f.c_str(), &back), 0);
    EXPECT_EQ(back, ft);
  }
  uint64_t atime = 120000000000000000, mtime = 130000000000000000, back = 0;
  // Times are passed by pointer, so each can be given separately.
  ASSERT_EQ(tee_set_file_times(f.c_str(), &atime, &mtime), 0);
  ASSERT_EQ(tee_get_file_mtime(f.c_str(), &back), 0);
  EXPECT_EQ(back, mtime);
}

TEST(FileAttributes, ReadOnlyMapsToWriteBits) {
  TempDir dir;
  std::string f = (dir / "ro").string();
  WriteFile(f, "x");
  EXPECT_EQ(tee_get_file_attributes(f.c_str()), TEE_FILE_ATTRIBUTE_NORMAL);
  // The expected attributes follow the file's write bits, as the test name says.
  ASSERT_EQ(tee_set_file_attributes(f.c_str(), TEE_FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(tee_get_file_attributes(f.c_str()), TEE_FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(tee_set_file_attributes(f.c_str(), TEE_FILE_ATTRIBUTE_NORMAL), 0);
  EXPECT_EQ(tee_get_file_attributes(f.c_str()), TEE_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(tee_get_file_attributes(dir.str().c_str()), TEE_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(tee_get_file_attributes((dir / "none").c_str()), TEE_INVALID_FILE_ATTRIBUTES);
  uint64_t free_bytes = 0, total = 0;
  ASSERT_EQ(tee_get_disk_free_space(dir.str().c_str(), &free_bytes, &total), 0);
  EXPECT_GT(total, 0u);
  // Free space is at most the total.
  EXPECT_LE(free_bytes, total);
}

TEST(DirPath, CreatesEveryMissingLevel) {
  TempDir dir;
  std::string base = dir.str();
  // A trailing slash is accepted.
  EXPECT_EQ(tee_create_dir_path((base + "/a/b/c/").c_str()), 0);
  EXPECT_EQ(tee_is_dir((base + "/a/b/c").c_str()), 1);
  EXPECT_EQ(tee_create_dir_path((base + "/a//x/y").c_str()), 0) << "doubled separators";
  EXPECT_EQ(tee_is_dir((base + "/a/x/y").c_str()), 1);
  EXPECT_EQ(tee_create_dir_path((base + "/a/b").c_str()), 0) << "an existing folder is fine";
  WriteFile(dir / "file", "x");
  // A plain file where a folder is needed fails, both in the middle and as the last level.
  EXPECT_EQ(tee_create_dir_path((base + "/file/sub").c_str()), -1) << "a file in the way";
  EXPECT_EQ(tee_create_dir_path((base + "/file").c_str()), -1);
  EXPECT_EQ(tee_create_dir_path(nullptr), -1);
}

TEST(DirTree, DeletesReadOnlyEntriesAndRefusesNonFolders) {
  TempDir dir;
  std::string root = (dir / "game").string();
  WriteFile(dir / "game/a.bin", "1");
  WriteFile(dir / "game/sub/deep/b.bin", "2");
  WriteFile(dir / "game/ro/c.bin", "3");
  // For a non-root user, removing c.bin from a 0555 folder needs that folder's write bit back, so
  // success here shows the delete restores it.
  chmod((root + "/sub/deep/b.bin").c_str(), 0444);
  chmod((root + "/ro").c_str(), 0555);
  ASSERT_EQ(tee_delete_dir_tree(root.c_str()), 0);
  EXPECT_EQ(tee_file_exists(root.c_str()), 0);

  WriteFile(dir / "plain", "x");
  // A plain file or a missing path is refused, and the file is left.
  EXPECT_EQ(tee_delete_dir_tree((dir / "plain").c_str()), -1);
  EXPECT_EQ(tee_delete_dir_tree((dir / "missing").c_str()), -1);
  EXPECT_EQ(tee_file_exists((dir / "plain").c_str()), 1);
}

// A stop_after of -1 never equals a count of 1 or more, so the walk is never stopped.
struct Seen {
  std::vector<std::string> names;
  int stop_after = -1;
};

// Checks that the record's name matches the name argument, then records "name", a "/" for folders,
// ":" and the size. Returning -1 once the count reaches stop_after asks the walk to stop.
int Collect(const TeeFindData* data, const char* name, const char*, void* user) {
  auto* seen = static_cast<Seen*>(user);
  EXPECT_STREQ(data->name, name);
  seen->names.push_back(name + std::string(data->attributes & TEE_FILE_ATTRIBUTE_DIRECTORY ? "/" : "") + ":" +
                        std::to_string(data->size));
  return static_cast<int>(seen->names.size()) == seen->stop_after ? -1 : 0;
}

TEST(DirWalk, FilesAndFoldersSeparatelyAndCallbackCanStop) {
  TempDir dir;
  WriteFile(dir / "one", "1");
  WriteFile(dir / "two", "22");
  WriteFile(dir / "sub/inner", "333");
  Seen files, dirs, stopped;
  ASSERT_EQ(tee_each_file_in_dir(dir.str().c_str(), Collect, &files), 0);
  // Listing order is unspecified, so it is sorted before comparing.
  std::sort(files.names.begin(), files.names.end());
  EXPECT_EQ(files.names, (std::vector<std::string>{"one:1", "two:2"}));
  ASSERT_EQ(tee_each_dir_in_dir((dir.str() + "/").c_str(), Collect, &dirs), 0);
  // The nested file is not reported; the folder's size shows as 0.
  EXPECT_EQ(dirs.names, (std::vector<std::string>{"sub/:0"}));
  stopped.stop_after = 1;
  // A stop by the callback makes the walk return -1 after exactly one entry.
  EXPECT_EQ(tee_each_file_in_dir(dir.str().c_str(), Collect, &stopped), -1);
  EXPECT_EQ(stopped.names.size(), 1u);
  // A file path or a missing path fails.
  EXPECT_EQ(tee_each_file_in_dir((dir / "one").c_str(), Collect, &stopped), -1);
  EXPECT_EQ(tee_each_file_in_dir((dir / "none").c_str(), Collect, &stopped), -1);
}

TEST(DirWalk, AListingThatFailsPartWayIsAnError) {
  // Callers take a walk that returns 0 as the whole folder: a seed built from it would
  // silently lack files, a delete would stop half-done.
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d"}) WriteFile(dir / name, name);
  Seen files;
  // Two readdir calls succeed, then every call fails with EIO.
  g_readdir_fail_after = 2;
  const int rc = tee_each_file_in_dir(dir.str().c_str(), Collect, &files);
  // Reset before asserting, so a failed expectation cannot leave readdir armed for later tests.
  g_readdir_fail_after = -1;
  EXPECT_EQ(rc, -1);
  Seen all;
  // Unarmed, the same folder lists all four files.
  EXPECT_EQ(tee_each_file_in_dir(dir.str().c_str(), Collect, &all), 0);
  EXPECT_EQ(all.names.size(), 4u);
}

TEST(ByteOrder, SixtyFourBitsGoMostSignificantFirst) {
  uint64_t wire = tee_htonll(0x0102030405060708ull);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&wire);
  // Whatever the host's order, the bytes in memory must read 01 through 08.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  EXPECT_EQ(tee_ntohll(wire), 0x0102030405060708ull);
  uint8_t buf[8];
  tee_put_be64(buf, 0x0102030405060708ull);
  EXPECT_EQ(tee_get_be64(buf), 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 1);
  tee_put_le64(buf, 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(tee_get_le64(buf), 0x0102030405060708ull);
  // Little-endian storage leaves bytes 08 07 06 05 ... in buf, so the first four read as
  // 0x05060708 and the first two, read big-endian, as 0x0807.
  EXPECT_EQ(tee_get_le32(buf), 0x05060708u);
  EXPECT_EQ(tee_get_be16(buf), 0x0807);
}

}  // namespace
