#pragma once
// Paths below a trusted root that never pass through a symbolic link. Game directories are
// written by the engine from names that arrive in seeds, and a café user can put links,
// FIFOs or device nodes into those directories. Anything opened, created, cut, re-dated,
// renamed or deleted by such a name goes through here: the walk starts at the root (which
// the operator chose, so it may itself be a link) and opens every further component with
// openat(O_NOFOLLOW | O_DIRECTORY), the last one with O_NOFOLLOW. A link anywhere below the
// root fails the call (ELOOP or ENOTDIR); nothing outside the root is ever reached.
//
// Relative paths are disk paths ('/' separated; a leading '/' and repeated separators are
// ignored). A "." or ".." component fails with EINVAL. Results follow the runtime's rule:
// 0 (or a descriptor) on success, -1 with errno set on failure. Safe from any thread.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tee_file.h"

// Extra flag of tee_safe_open (the other bits as for tee_file_open_ex): create the missing
// folders on the way.
constexpr uint32_t TEE_SAFE_MAKE_DIRS = 0x1000;

// Opens the folder `rel` below `root` (rel "" is the root). With `create`, missing folders
// are made. The descriptor is close-on-exec; the caller closes it.
int tee_safe_open_dir(const char* root, const char* rel, bool create);
// Opens the sub-folder `name` (one component) of an open folder, never through a link.
int tee_safe_open_subdir(int dir_fd, const char* name);

// Opens a regular file below root. Flags: TEE_FILE_READ_WRITE, TEE_FILE_CREATE,
// TEE_FILE_TRUNCATE, TEE_SAFE_MAKE_DIRS. Anything that is not a regular file (a link, FIFO,
// socket, device or folder) fails with errno EINVAL and is never opened for long enough to
// block: the open uses O_NONBLOCK, which is cleared once the file proves regular.
TeeFile tee_safe_open(const char* root, const char* rel, uint32_t flags);
// The same for one entry of an open folder.
TeeFile tee_safe_open_at(int dir_fd, const char* name, uint32_t flags);

// lstat of root/rel without following any link on the way.
int tee_safe_lstat(const char* root, const char* rel, struct stat* st);
// Creates the folder root/rel and its missing parents; 0 when it is a folder afterwards.
int tee_safe_make_dirs(const char* root, const char* rel);
// Deletes root/rel when it is a regular file (a read-only folder is made writable for it);
// anything else is left in place with errno EINVAL.
int tee_safe_unlink(const char* root, const char* rel);
// Sets the last-write time of the regular file root/rel (the access time stays).
int tee_safe_set_mtime(const char* root, const char* rel, uint64_t last_write);
// Renames root/from to root/to (both below root, neither through a link).
int tee_safe_rename(const char* root, const char* from, const char* to);

// Deletes the folder root/rel with everything in it, walking by descriptors so that depth
// is not limited by the path length. Links, FIFOs, sockets and devices inside are left in
// place (their folders then stay too) and their paths relative to root are appended to
// `left_alone` when given. 0 when the folder is gone, -1 otherwise.
int tee_safe_remove_tree(const char* root, const char* rel, std::vector<std::string>* left_alone);

// One entry of an open folder, as tee_safe_each_entry reports it (lstat data).
struct TeeSafeEntry {
  const char* name;
  struct stat st;
};
using TeeSafeEntryCallback = int (*)(const TeeSafeEntry& entry, void* user);
// Calls back for every entry of the open folder except "." and ".." (the descriptor stays
// open and its position is rewound). A callback result of -1 stops the walk with -1; a
// failed read of the folder also gives -1.
int tee_safe_each_entry(int dir_fd, TeeSafeEntryCallback callback, void* user);
