#include "lansync/tree_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Real game trees are a few levels deep; the bound keeps a crafted name finite.
constexpr int kMaxSteps = 256;

}  // namespace

int OpenBelowRoot(const std::string& root, const std::string& rel, bool want_dir, bool create_missing) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t pos = 0;
  for (int step = 0; pos < rel.size(); ++step) {
    const size_t slash = rel.find('/', pos);
    const bool last = slash == std::string::npos;
    const std::string name = rel.substr(pos, last ? std::string::npos : slash - pos);
    pos = last ? rel.size() : slash + 1;
    if (step >= kMaxSteps || name.empty() || name == "." || name == "..") {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last && !want_dir ? 0 : O_DIRECTORY);
    int next = ::openat(fd, name.c_str(), flags);
    if (next < 0 && errno == ENOENT && create_missing && (!last || want_dir)) {
      if (::mkdirat(fd, name.c_str(), 0777) == 0 || errno == EEXIST) next = ::openat(fd, name.c_str(), flags);
    }
    if (next < 0 && !(last && !want_dir) && errno == ENOTDIR) {
      // O_DIRECTORY | O_NOFOLLOW on a link answers ENOTDIR; say what stood in the way.
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (next < 0) return -1;
    fd = next;
  }
  if (!want_dir && !rel.empty()) {
    // O_PATH | O_NOFOLLOW opens the link itself rather than failing; refuse it here.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
