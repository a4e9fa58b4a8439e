// Paths below a game root never pass through a link, and special files are never opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/tee_safe_path.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tovrek::test {
namespace {

TEST(SafePath, LinksBelowTheRootAreRefusedForEveryOperation) {
  TempDir dir;
  const fs::path root = dir / "root";
  WriteFile(root / "real/f.txt", "inside");
  WriteFile(dir / "outside/f.txt", "outside");
  fs::create_symlink(dir / "outside", root / "link_dir");
  fs::create_symlink(dir / "outside/f.txt", root / "link_file");
  fs::create_symlink(root, dir / "root_link");
  const std::string r = root.string();
  // Flags that would write, create and make folders, used to check that failing paths stay refused
  // for changes too.
  const uint32_t create = TEE_FILE_READ_WRITE | TEE_FILE_CREATE | TEE_FILE_TRUNCATE | TEE_SAFE_MAKE_DIRS;

  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {{"real/f.txt", true},     {"/real//f.txt", true},  {"link_file", false},
               {"link_dir/f.txt", false}, {"link_dir/new/g", false}, {"../outside/f.txt", false},
               {"real/./f.txt", false}};
  for (const auto& c : cases) {
    TeeFile fd = tee_safe_open(r.c_str(), c.rel, 0);
    EXPECT_EQ(fd >= 0, c.ok) << c.rel;
    tee_file_close(fd);
    struct stat st {};
    // lstat describes link_file itself without following it, so it succeeds there and on the
    // accepted paths only.
    EXPECT_EQ(tee_safe_lstat(r.c_str(), c.rel, &st) == 0, c.ok || std::string(c.rel) == "link_file") << c.rel;
    if (c.ok) continue;
    // Every failing path is also refused for create, mtime, unlink and folder making.
    EXPECT_EQ(tee_safe_open(r.c_str(), c.rel, create), TEE_INVALID_FILE) << c.rel;
    EXPECT_NE(tee_safe_set_mtime(r.c_str(), c.rel, 1), 0) << c.rel;
    EXPECT_NE(tee_safe_unlink(r.c_str(), c.rel), 0) << c.rel;
    EXPECT_NE(tee_safe_make_dirs(r.c_str(), c.rel), 0) << c.rel;
  }
  EXPECT_EQ(ReadFile(dir / "outside/f.txt"), "outside");
  // Nothing was made through link_dir.
  EXPECT_FALSE(fs::exists(dir / "outside/new"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "link_file")));
  // The root itself is the operator's choice and may be a link.
  TeeFile fd = tee_safe_open((dir / "root_link").c_str(), "real/f.txt", 0);
  EXPECT_GE(fd, 0);
  tee_file_close(fd);
  // Creating below a real folder works, with the missing folders.
  fd = tee_safe_open(r.c_str(), "a/b/c.bin", create);
  EXPECT_GE(fd, 0);
  tee_file_close(fd);
  EXPECT_TRUE(fs::is_regular_file(root / "a/b/c.bin"));
}

TEST(SafePath, SpecialFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Without O_NONBLOCK each of these opens would wait for a writer for ever.
  for (uint32_t flags : {0u, TEE_FILE_READ_WRITE, TEE_FILE_READ_WRITE | TEE_FILE_CREATE | TEE_FILE_TRUNCATE}) {
    errno = 0;
    // Every flag mix is refused with EINVAL and returns at once.
    EXPECT_EQ(tee_safe_open(dir.str().c_str(), "fifo", flags), TEE_INVALID_FILE) << flags;
    EXPECT_EQ(errno, EINVAL);
  }
  // A special file is not unlinked either.
  EXPECT_NE(tee_safe_unlink(dir.str().c_str(), "fifo"), 0);
  EXPECT_TRUE(fs::exists(dir / "fifo"));
}

TEST(SafePath, RemoveTreeGoesDeeperThanAPathAndKeepsLinks) {
  TempDir dir;
  WriteFile(dir / "outside/keep.txt", "keep");
  int fd = open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'x');
  ASSERT_EQ(mkdirat(fd, "tree", 0755), 0);
  int cur = openat(fd, "tree", O_RDONLY | O_DIRECTORY);
  close(fd);
  for (int i = 0; i < 30 && cur >= 0; ++i) {  // 30 * 201 bytes: beyond PATH_MAX
    // A 0555 folder needs its write bit back before its entries can be removed.
    ASSERT_EQ(mkdirat(cur, name.c_str(), 0555), 0);  // read-only folders too
    const int next = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(cur);
    cur = next;
  }
  ASSERT_GE(cur, 0);
  close(cur);
  fs::create_directories(dir / "tree2/sub");
  WriteFile(dir / "tree2/sub/f", "f");
  fs::create_symlink(dir / "outside", dir / "tree2/sub/link");

  std::vector<std::string> kept;
  // A tree with no links is removed whole, and kept stays empty.
  EXPECT_EQ(tee_safe_remove_tree(dir.str().c_str(), "tree", &kept), 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(kept.empty());
  // A link is kept, not followed, and makes the call fail. Its path relative to the root is
  // reported in kept.
  EXPECT_NE(tee_safe_remove_tree(dir.str().c_str(), "tree2", &kept), 0);
  EXPECT_EQ(kept, std::vector<std::string>{"tree2/sub/link"});
  EXPECT_FALSE(fs::exists(dir / "tree2/sub/f"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "tree2/sub/link")));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");
  // A link given as the tree is not a tree.
  EXPECT_NE(tee_safe_remove_tree(dir.str().c_str(), "tree2/sub/link", nullptr), 0);
}

}  // namespace
}  // namespace tovrek::test
