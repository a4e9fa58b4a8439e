/*
 * Tests tee_with_writable_parent, which runs an operation and, when it fails with EACCES or EPERM
 * under a real, read-only parent folder, runs it once more with that folder writable. After the
 * retry it puts the folder's mode back. RecordingOp stands in for the operation: it fails with a
 * scripted errno for each call and records the folder's mode when called. The first test covers
 * the retry itself. The second covers the cases that must get no retry: other errors, parents that
 * are already writable, and parents reached through a symbolic link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tee_writable_parent.h"
#include "support/temp_dir.h"

namespace {

using tovrek::test::TempDir;

// lstat reports a symbolic link's own mode, not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits. A path that cannot be stat'ed reads as mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The tests run as root too, where a read-only folder refuses nothing; so op reports the
// refusal itself and records the folder's mode at each call.
struct RecordingOp {
  std::string folder;
  std::vector<int> errnos;  // errno to fail with at each call, 0 = succeed
  std::vector<mode_t> modes_seen;
  int operator()() {
    modes_seen.push_back(ModeOf(folder));
    // The call index is 0 for the first attempt and 1 for the retry. Calls beyond the scripted
    // errnos succeed.
    const size_t i = modes_seen.size() - 1;
    const int e = i < errnos.size() ? errnos[i] : 0;
    if (e == 0) return 0;
    // errno is set before returning -1, as a failing system call would leave it, so the helper can
    // tell which error occurred.
    errno = e;
    return -1;
  }
};

TEST(WritableParent, RetriesOnceWithWritableParentAndRestoresItsMode) {
  TempDir tmp;
  const std::string folder = (tmp / "ro").string();
  ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
  // chmod makes the mode exactly 0555 whatever the umask took from mkdir's mode.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const std::string entry = folder + "/entry";

  struct Case {
    std::vector<int> errnos;
    int want_rc;
    int want_errno;
  };
  // The cases are: EACCES then success gives 0. EPERM then ENOENT shows that EPERM also triggers
  // the retry, and that the caller sees the retry's errno. EACCES twice shows there is no third
  // attempt.
  for (const Case& c : {Case{{EACCES, 0}, 0, 0}, Case{{EPERM, ENOENT}, -1, ENOENT}, Case{{EACCES, EACCES}, -1, EACCES}}) {
    RecordingOp op{folder, c.errnos, {}};
    errno = 0;
    const int rc = tee_with_writable_parent(entry.c_str(), [&op] { return op(); });
    // errno is captured before any assertion runs, since an assertion could overwrite it.
    const int err = errno;
    EXPECT_EQ(rc, c.want_rc);
    if (c.want_rc < 0) {
      EXPECT_EQ(err, c.want_errno);
    }
    // Every case makes exactly two calls: the first at 0555 and one retry at 0755.
    ASSERT_EQ(op.modes_seen.size(), 2u);
    EXPECT_EQ(op.modes_seen[0], 0555u);
    EXPECT_EQ(op.modes_seen[1], 0755u);
    EXPECT_EQ(ModeOf(folder), 0555u) << "the folder's mode is put back";
  }
  // Write permission is given back so the folder's entries can be removed at cleanup.
  chmod(folder.c_str(), 0755);
}

TEST(WritableParent, NoRetryForOtherErrorsWritableParentsOrLinkedParents) {
  TempDir tmp;
  const std::string real = (tmp / "real").string();
  const std::string link = (tmp / "link").string();
  const std::string writable = (tmp / "rw").string();
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(chmod(real.c_str(), 0555), 0);
  ASSERT_EQ(mkdir(writable.c_str(), 0755), 0);
  // The link resolves to the read-only folder; the helper must not change that folder through it.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

  struct Case {
    std::string entry;
    int fail_with;
    const char* why;
  };
  for (const Case& c : {Case{real + "/x", ENOENT, "an error the parent's mode cannot cause"},
                        Case{writable + "/x", EACCES, "the parent is writable already"},
                        Case{link + "/x", EACCES, "the parent is a symbolic link"}}) {
    // op always records real's mode, whatever the entry. Its script would let a second call
    // succeed, so a retry would show up as two recorded modes.
    RecordingOp op{real, {c.fail_with, 0}, {}};
    errno = 0;
    EXPECT_EQ(tee_with_writable_parent(c.entry.c_str(), [&op] { return op(); }), -1) << c.why;
    EXPECT_EQ(errno, c.fail_with) << c.why;
    EXPECT_EQ(op.modes_seen.size(), 1u) << c.why;
    // real keeps 0555 in each case, including the link case, where a chmod through the link would
    // have reached it.
    EXPECT_EQ(ModeOf(real), 0555u) << c.why;
  }
  chmod(real.c_str(), 0755);
}

}  // namespace
