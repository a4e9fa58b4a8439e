/*
 * Resolves each relative path by splitting it into components and opening one folder at a time
 * from the root with openat, so the calls work on folder descriptors rather than path strings.
 * OpenParent stops one folder short and hands back the leaf, on which the public calls then act
 * relative to that descriptor. Fd closes every descriptor on each return path, and
 * tee_safe_remove_tree combines listing, descending and climbing by ".." to empty a tree.
 */
#include "runtime/tee_safe_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "runtime/tee_time.h"

namespace {

// Closes its descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      // close can overwrite errno, and Reset often runs right after a failed call whose errno the
      // caller still reports.
      const int saved = errno;
      close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool Split(const char* rel, std::vector<std::string>* parts) {
  if (rel == nullptr) {
    errno = EINVAL;
    return false;
  }
  const char* p = rel;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    // Empty components from repeated or trailing slashes are skipped: "/a//b/" yields {"a", "b"},
    // and "" yields no parts.
    if (p == start) continue;
    std::string part(start, static_cast<size_t>(p - start));
    if (part == "." || part == "..") {
      errno = EINVAL;
      return false;
    }
    parts->push_back(std::move(part));
  }
  return true;
}

int OpenSub(int dir, const std::string& name, bool create) {
  int fd = openat(dir, name.c_str(), kDirFlags);
  if (fd >= 0 || !create || errno != ENOENT) return fd;
  // EEXIST tolerates the folder appearing meanwhile; the reopen still uses O_NOFOLLOW, so a link
  // put there instead fails.
  if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return openat(dir, name.c_str(), kDirFlags);
}

// Opens the folder of the first `count` parts below root.
int OpenParts(const char* root, const std::vector<std::string>& parts, size_t count, bool create) {
  if (root == nullptr || *root == '\0') {
    errno = EINVAL;
    return -1;
  }
  // The root is opened following links; only the components below it are opened without.
  Fd cur(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Once an open fails the loop stops, and release returns -1 with the errno of that failed open,
  // which Reset kept while closing the previous folder.
  for (size_t i = 0; i < count && cur.ok(); ++i) cur.Reset(OpenSub(cur.get(), parts[i], create));
  return cur.release();
}

// Opens the folder holding the last component of rel; *leaf gets that component. A rel
// without components (the root itself) fails with EINVAL.
int OpenParent(const char* root, const char* rel, bool create, std::string* leaf) {
  std::vector<std::string> parts;
  if (!Split(rel, &parts)) return -1;
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  *leaf = parts.back();
  return OpenParts(root, parts, parts.size() - 1, create);
}

bool IsSpecial(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

struct Listed {
  std::string name;
  struct stat st;
};

// Copies the name, because the entry's name points into readdir's buffer, which later reads reuse.
int CollectCb(const TeeSafeEntry& e, void* user) {
  static_cast<std::vector<Listed>*>(user)->push_back({e.name, e.st});
  return 0;
}

void MakeWritable(int dir_fd) {
  struct stat st {};
  // Adds owner write and search only when one is missing; the other mode bits, set-id and sticky
  // included, stay as they were.
  if (fstat(dir_fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
    fchmod(dir_fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
  }
}

using Ident = std::pair<dev_t, ino_t>;
Ident IdentOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

int tee_safe_open_dir(const char* root, const char* rel, bool create) {
  std::vector<std::string> parts;
  if (!Split(rel, &parts)) return -1;
  return OpenParts(root, parts, parts.size(), create);
}

int tee_safe_open_subdir(int dir_fd, const char* name) {
  if (dir_fd < 0 || name == nullptr || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0 || *name == '\0') {
    errno = EINVAL;
    return -1;
  }
  return openat(dir_fd, name, kDirFlags);
}

TeeFile tee_safe_open_at(int dir_fd, const char* name, uint32_t flags) {
  if (dir_fd < 0 || name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return TEE_INVALID_FILE;
  }
  // Any of the two lowest flag bits opens the file for reading and writing.
  const bool rw = (flags & 0x3u) != 0;
  const bool create = (flags & TEE_FILE_CREATE) != 0;
  struct stat st {};
  // Look before opening: a device node is not even opened.
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return TEE_INVALID_FILE;
    }
  } else if (errno != ENOENT || !create) {
    return TEE_INVALID_FILE;
  }
  // O_NONBLOCK: should a FIFO be swapped in after the look, the open still returns at once
  // and the check below turns it away.
  const int oflags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (rw ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
  Fd fd(openat(dir_fd, name, oflags, 0644));
  if (!fd.ok()) {
    // A link swapped in after the look makes O_NOFOLLOW fail with ELOOP, reported as EINVAL like
    // any other entry that is not a regular file.
    if (errno == ELOOP) errno = EINVAL;
    return TEE_INVALID_FILE;
  }
  if (fstat(fd.get(), &st) != 0) return TEE_INVALID_FILE;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return TEE_INVALID_FILE;
  }
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return TEE_INVALID_FILE;
  // Cut only now that the file is known to be regular.
  if (rw && (flags & TEE_FILE_TRUNCATE) != 0 && st.st_size != 0 && ftruncate(fd.get(), 0) != 0) {
    return TEE_INVALID_FILE;
  }
  return fd.release();
}

TeeFile tee_safe_open(const char* root, const char* rel, uint32_t flags) {
  std::string leaf;
  // TEE_SAFE_MAKE_DIRS creates only the folders leading to the leaf; the file itself is created
  // only with TEE_FILE_CREATE.
  Fd dir(OpenParent(root, rel, (flags & TEE_SAFE_MAKE_DIRS) != 0, &leaf));
  if (!dir.ok()) return TEE_INVALID_FILE;
  return tee_safe_open_at(dir.get(), leaf.c_str(), flags);
}

int tee_safe_lstat(const char* root, const char* rel, struct stat* st) {
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> parts;
  if (!Split(rel, &parts)) return -1;
  if (parts.empty()) {
    Fd dir(OpenParts(root, parts, 0, false));
    return dir.ok() && fstat(dir.get(), st) == 0 ? 0 : -1;
  }
  Fd dir(OpenParts(root, parts, parts.size() - 1, false));
  if (!dir.ok()) return -1;
  return fstatat(dir.get(), parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int tee_safe_make_dirs(const char* root, const char* rel) {
  Fd dir(tee_safe_open_dir(root, rel, true));
  return dir.ok() ? 0 : -1;
}

int tee_safe_unlink(const char* root, const char* rel) {
  std::string leaf;
  Fd dir(OpenParent(root, rel, false, &leaf));
  if (!dir.ok()) return -1;
  struct stat st {};
  if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (unlinkat(dir.get(), leaf.c_str(), 0) == 0) return 0;
  // Only a permission refusal is retried, once, after giving the folder owner write and search;
  // the folder keeps that mode afterwards.
  if (errno != EACCES && errno != EPERM) return -1;
  MakeWritable(dir.get());
  return unlinkat(dir.get(), leaf.c_str(), 0) == 0 ? 0 : -1;
}

int tee_safe_set_mtime(const char* root, const char* rel, uint64_t last_write) {
  // Opened read-only: a read-only game file can still be re-dated by its owner.
  Fd fd(tee_safe_open(root, rel, 0));
  if (!fd.ok()) return -1;
  return set_file_lastwrite_time_fd(fd.get(), last_write);
}

int tee_safe_rename(const char* root, const char* from, const char* to) {
  std::string from_leaf, to_leaf;
  Fd from_dir(OpenParent(root, from, false, &from_leaf));
  if (!from_dir.ok()) return -1;
  Fd to_dir(OpenParent(root, to, false, &to_leaf));
  if (!to_dir.ok()) return -1;
  // rename(2) never follows a link in its last component; it moves the entry itself.
  return renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) == 0 ? 0 : -1;
}

int tee_safe_each_entry(int dir_fd, TeeSafeEntryCallback callback, void* user) {
  if (dir_fd < 0 || callback == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate keeps
  // the caller's descriptor open.
  const int copy = dup(dir_fd);
  if (copy < 0) return -1;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return -1;
  }
  // The duplicate shares the caller's read position, so rewinding lists the folder from its start
  // even after an earlier listing.
  rewinddir(dir);
  int rc = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* ent = readdir(dir);
    if (ent == nullptr) {
      // A listing cut short by a read error must not pass for the whole folder.
      if (errno != 0) rc = -1;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    TeeSafeEntry e{ent->d_name, {}};
    if (fstatat(dir_fd, ent->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (callback(e, user) == -1) {
      rc = -1;
      break;
    }
  }
  closedir(dir);
  return rc;
}

int tee_safe_remove_tree(const char* root, const char* rel, std::vector<std::string>* left_alone) {
  std::string leaf;
  Fd parent(OpenParent(root, rel, false, &leaf));
  if (!parent.ok()) return -1;
  Fd cur(tee_safe_open_subdir(parent.get(), leaf.c_str()));
  if (!cur.ok()) return -1;
  struct stat top {};
  if (fstat(cur.get(), &top) != 0) return -1;

  // rel_base is the normalized rel for reported paths, "/games//x/" becoming "games/x"; Split
  // cannot fail here, as OpenParent accepted the same rel.
  std::string rel_base;
  {
    std::vector<std::string> parts;
    Split(rel, &parts);
    for (const std::string& p : parts) rel_base += (rel_base.empty() ? "" : "/") + p;
  }
  // The walk goes down by descriptor and back up by "..", checking that ".." is the folder
  // it came from, so a folder moved during the walk cannot lead it elsewhere. Only one
  // folder is open at a time, however deep the tree.
  std::vector<std::string> names;         // path below the top folder
  std::vector<Ident> idents{IdentOf(top)};  // the folders from the top down to cur
  std::set<Ident> stuck;                  // folders that could not be emptied
  std::set<Ident> reported;
  // Caps the walk at 2^26 steps, each going down, going up or listing the same folder again;
  // running out ends with ELOOP.
  constexpr uint64_t kMaxSteps = uint64_t{1} << 26;
  for (uint64_t step = 0; step < kMaxSteps; ++step) {
    // Each step makes the current folder writable and lists it in full before deleting anything,
    // so nothing is removed while the listing is read.
    MakeWritable(cur.get());
    std::vector<Listed> entries;
    if (tee_safe_each_entry(cur.get(), CollectCb, &entries) != 0) return -1;
    std::string down;
    for (const Listed& e : entries) {
      if (S_ISDIR(e.st.st_mode)) {
        // Only the first subfolder not yet known to be stuck is entered; the rest are found when
        // the walk returns here and lists the folder again.
        if (down.empty() && stuck.count(IdentOf(e.st)) == 0) down = e.name;
        continue;
      }
      if (IsSpecial(e.st.st_mode)) {
        if (left_alone != nullptr && reported.insert(IdentOf(e.st)).second) {
          std::string path = rel_base;
          for (const std::string& n : names) path += "/" + n;
          // Reported once per identity even though the folder is listed again; with rel "games/x",
          // names {"a", "b"} and a FIFO "f" the path is "games/x/a/b/f".
          left_alone->push_back(path + "/" + e.name);
        }
        continue;
      }
      unlinkat(cur.get(), e.name.c_str(), 0);
    }
    if (!down.empty()) {
      Fd child(tee_safe_open_subdir(cur.get(), down.c_str()));
      struct stat cst {};
      if (!child.ok() || fstat(child.get(), &cst) != 0) {
        struct stat lst {};
        // A subfolder that cannot be entered is marked stuck by its lstat identity, and the step
        // starts over on the same folder, skipping it.
        if (fstatat(cur.get(), down.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) stuck.insert(IdentOf(lst));
        continue;
      }
      names.push_back(down);
      idents.push_back(IdentOf(cst));
      cur.Reset(child.release());
      continue;
    }
    if (names.empty()) {
      cur.Reset();
      // Back at the top with nothing left to enter: the top folder is removed from its parent,
      // which fails while left-alone entries or stuck folders remain.
      return unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
    }
    Fd up(openat(cur.get(), "..", kDirFlags));
    struct stat ust {};
    // idents[size - 2] is the folder the walk came down from; a ".." with another device and inode
    // means the folder was moved, and the walk stops with EXDEV.
    if (!up.ok() || fstat(up.get(), &ust) != 0 || IdentOf(ust) != idents[idents.size() - 2]) {
      errno = EXDEV;
      return -1;
    }
    const Ident done = idents.back();
    cur.Reset(up.release());
    // A subfolder that still holds something is marked stuck so the walk does not enter it again.
    if (unlinkat(cur.get(), names.back().c_str(), AT_REMOVEDIR) != 0) stuck.insert(done);
    names.pop_back();
    idents.pop_back();
  }
  errno = ELOOP;
  return -1;
}
