#include "runtime/tee_writable_parent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runtime/tee_path.h"

namespace {

// Changes the mode of the folder behind an O_PATH descriptor. fchmod refuses such a
// descriptor, so the change goes through its /proc name, which names exactly the folder
// that was opened (no path is looked up again, so nothing can be swapped in between).
bool ChmodOpened(int fd, mode_t mode) {
  char name[48];
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return chmod(name, mode) == 0;
}

}  // namespace

int tee_with_writable_parent(const char* path, const std::function<int()>& op) {
  int rc = op();
  if (rc >= 0 || !path || (errno != EACCES && errno != EPERM)) return rc;
  const int first_errno = errno;
  const std::string parent = tee_parent_dir(path);
  // O_PATH opens even a folder without read permission; O_NOFOLLOW refuses a link.
  const int dfd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    errno = first_errno;
    return rc;
  }
  struct stat st {};
  const mode_t want = S_IWUSR | S_IXUSR;
  if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & want) == want ||
      !ChmodOpened(dfd, (st.st_mode & 07777) | want)) {
    // Already writable (the refusal has another cause) or not ours to change.
    close(dfd);
    errno = first_errno;
    return rc;
  }
  rc = op();
  const int op_errno = errno;
  ChmodOpened(dfd, st.st_mode & 07777);
  close(dfd);
  errno = op_errno;
  return rc;
}
