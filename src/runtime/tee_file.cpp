/*
 * Implements the file helpers over POSIX: queries by name use stat and turn mode bits into the
 * attribute word, calls by handle work on raw descriptors and retry calls interrupted by EINTR,
 * and positioned reads and writes loop until the whole count has moved. Deletion goes through
 * tee_with_writable_parent, and tee_file_write_whole chains an exclusive temporary, a data flush,
 * a rename and a folder flush.
 */
#include "runtime/tee_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runtime/tee_dir.h"
#include "runtime/tee_path.h"
#include "runtime/tee_time.h"
#include "runtime/tee_writable_parent.h"

namespace {

// A time that cannot be converted is reported as 0 instead of failing the whole query.
uint64_t FileTimeOf(const timespec& ts) {
  uint64_t ft = 0;
  return tee_timespec_to_filetime(ts, &ft) ? ft : 0;
}

}  // namespace

int tee_file_exists(const char* path) {
  if (!path) return -1;
  struct stat st {};
  // Any stat failure counts as absent, a permission error on a parent included, so 0 does not
  // prove the name is free.
  return stat(path, &st) == 0 ? 1 : 0;
}

int tee_is_file(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return -1;
  // stat follows links, so a link to a folder gives 0 and a dangling link gives -1.
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int tee_is_dir(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int tee_get_file_len(const char* path, uint64_t* size) {
  return tee_get_file_size_time(path, size, nullptr);
}

int tee_get_file_size_time(const char* path, uint64_t* size, uint64_t* last_write) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return -1;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (last_write) *last_write = FileTimeOf(st.st_mtim);
  return 0;
}

int tee_get_file_mtime(const char* path, uint64_t* last_write) {
  return tee_get_file_size_time(path, nullptr, last_write);
}

TeeFile tee_file_open_ex(const char* path, uint32_t flags, uint32_t attributes) {
  if (!path) return TEE_INVALID_FILE;
  // Either of the two low bits asks for read-write, so flag values 1, 2 and 3 all open O_RDWR;
  // TEE_FILE_EXISTING adds nothing, as without O_CREAT a missing file already fails.
  int oflags = O_CLOEXEC | ((flags & 0x3) ? O_RDWR : O_RDONLY);
  if (flags & TEE_FILE_CREATE) oflags |= O_CREAT;
  if (flags & TEE_FILE_TRUNCATE) oflags |= O_TRUNC;
  if (attributes & TEE_FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  int fd;
  do {
    fd = open(path, oflags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return TEE_INVALID_FILE;
  struct stat st {};
  // A folder can be opened read-only, so it is refused after opening, with errno set to EISDIR.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return TEE_INVALID_FILE;
  }
  return fd;
}

TeeFile tee_file_open(const char* path) { return tee_file_open_ex(path, TEE_FILE_EXISTING, 0); }

TeeFile tee_file_create_with_path(const char* path) {
  if (!path) return TEE_INVALID_FILE;
  std::string parent = tee_parent_dir(path);
  // The parent is only created when it is not already a folder; tee_create_dir_path fails when a
  // part of it names a file.
  if (tee_is_dir(parent.c_str()) != 1 && tee_create_dir_path(parent.c_str()) != 0) return TEE_INVALID_FILE;
  return tee_file_open_ex(path, TEE_FILE_CREATE | TEE_FILE_READ_WRITE, 0);
}

int tee_file_delete(const char* path) {
  if (!path) return -1;
  return tee_with_writable_parent(path, [path] { return unlink(path); }) == 0 ? 0 : -1;
}

int tee_file_move(const char* old_path, const char* new_path) {
  if (!old_path || !new_path) return -1;
  return rename(old_path, new_path) == 0 ? 0 : -1;
}

uint32_t tee_get_file_attributes(const char* path) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return TEE_INVALID_FILE_ATTRIBUTES;
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= TEE_FILE_ATTRIBUTE_DIRECTORY;
  // Read-only means none of the three write bits is set; a file writable only by its group is not
  // read-only.
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attrs |= TEE_FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = TEE_FILE_ATTRIBUTE_NORMAL;
  return attrs;
}

int tee_set_file_attributes(const char* path, uint32_t attributes) {
  struct stat st {};
  if (!path || stat(path, &st) != 0) return -1;
  mode_t mode = st.st_mode & 07777;
  if (attributes & TEE_FILE_ATTRIBUTE_READONLY) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else if (!(mode & S_IWUSR)) {
    // Writable again for the owner; group and others keep what the umask would give.
    mode |= S_IWUSR;
  }
  // chmod is skipped when nothing would change, so an unchanged attribute cannot fail on a file
  // this process may not chmod.
  if (mode == (st.st_mode & 07777)) return 0;
  return chmod(path, mode) == 0 ? 0 : -1;
}

int tee_set_file_times(const char* path, const uint64_t* last_access, const uint64_t* last_write) {
  if (!path) return -1;
  // UTIME_OMIT tells utimensat to leave that time as it is, which is how a null pointer keeps a
  // time.
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (last_access) times[0] = tee_filetime_to_timespec(*last_access);
  if (last_write) times[1] = tee_filetime_to_timespec(*last_write);
  return utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -1;
}

int tee_get_disk_free_space(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
  struct statvfs vfs {};
  if (!path || statvfs(path, &vfs) != 0) return -1;
  if (free_bytes) *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (total_bytes) *total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return 0;
}

uint64_t tee_file_get_fd_size(TeeFile fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return TEE_INVALID_SIZE;
  return static_cast<uint64_t>(st.st_size);
}

int64_t tee_read_file_offset(TeeFile fd, uint64_t offset, void* buf, size_t count) {
  if (fd < 0 || (!buf && count)) return -1;
  uint64_t size = tee_file_get_fd_size(fd);
  // Written as count > size - offset so offset + count cannot overflow; size 100, offset 90 and
  // count 20 return -1 before any read.
  if (size == TEE_INVALID_SIZE || offset > size || count > size - offset) return -1;
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // failed, or the file shrank under us
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t tee_write_file_offset(TeeFile fd, uint64_t offset, const void* buf, size_t count) {
  // Bad arguments and failures both return 0, which is also the success result for count 0, so
  // callers compare the result with count.
  if (fd < 0 || (!buf && count)) return 0;
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buf) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t tee_file_read(TeeFile fd, void* buf, size_t count) {
  // A single read with no loop, so a short count is normal; 0 means end of file or an error, and
  // the two cannot be told apart.
  if (fd < 0 || !buf) return 0;
  ssize_t n;
  do {
    n = read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : n;
}

int64_t tee_file_write(TeeFile fd, const void* buf, size_t count) {
  if (fd < 0 || (!buf && count)) return -1;
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, static_cast<const char*>(buf) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

uint64_t tee_file_seek(TeeFile fd, int64_t offset, int origin) {
  if (fd < 0) return TEE_INVALID_SIZE;
  int whence = origin == TEE_SEEK_CUR ? SEEK_CUR : origin == TEE_SEEK_END ? SEEK_END : SEEK_SET;
  off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? TEE_INVALID_SIZE : static_cast<uint64_t>(pos);
}

uint64_t tee_file_tell(TeeFile fd) { return tee_file_seek(fd, 0, TEE_SEEK_CUR); }

int tee_file_set_size(TeeFile fd, uint64_t size) {
  if (fd < 0) return -1;
  // Seeking first leaves the position at the new size even when ftruncate then fails.
  if (tee_file_seek(fd, static_cast<int64_t>(size), TEE_SEEK_SET) == TEE_INVALID_SIZE) return -1;
  int rc;
  do {
    rc = ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int set_file_lastwrite_time_fd(TeeFile fd, uint64_t last_write) {
  if (fd < 0) return -1;
  timespec times[2] = {{0, UTIME_OMIT}, tee_filetime_to_timespec(last_write)};
  return futimens(fd, times) == 0 ? 0 : -1;
}

int tee_file_sync(TeeFile fd) {
  if (fd < 0) return -1;
  return fdatasync(fd) == 0 ? 0 : -1;
}

namespace {

// Creates "<path>.tmp.XXXXXX" exclusively (a name that exists already, a planted link
// included, is never opened) and returns its descriptor, or -1.
TeeFile CreateUniqueTemporary(const std::string& path, std::string* tmp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[6];
    // Six random bytes make six name characters; a failed or short getrandom ends the call instead
    // of retrying.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return TEE_INVALID_FILE;
    *tmp = path + ".tmp.";
    for (unsigned char r : random) *tmp += kChars[r % (sizeof kChars - 1)];
    int fd;
    do {
      fd = open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    // Only a name clash leads to another try, up to 64 in all; any other open error ends at once.
    if (errno != EEXIST) return TEE_INVALID_FILE;
  }
  return TEE_INVALID_FILE;
}

}  // namespace

int tee_file_write_whole(const char* path, const void* data, size_t len) {
  if (!path || !*path || (!data && len)) return -1;
  std::string tmp;
  TeeFile fd = CreateUniqueTemporary(path, &tmp);
  if (fd == TEE_INVALID_FILE) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < len) {
    const int64_t n = tee_write_file_offset(fd, done, bytes + done, len - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the device before the rename, or a crash could leave the target name on an
  // incomplete file.
  ok = ok && tee_file_sync(fd) == 0;
  tee_file_close(fd);
  // rename replaces whatever has the target name (a link there included) and never writes
  // through it.
  if (!ok || rename(tmp.c_str(), path) != 0) {
    // Every failure after the temporary was created ends here, so a failed write leaves no
    // temporary behind.
    unlink(tmp.c_str());
    return -1;
  }
  // Make the rename itself durable.
  const std::string dir = tee_parent_dir(path);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // A folder that cannot be opened or flushed does not fail the call, since the rename has
    // already succeeded.
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

int tee_file_close(TeeFile fd) {
  // Returns 0 even when close fails, so an error reported only at close is not passed on.
  if (fd >= 0) close(fd);
  return 0;
}
