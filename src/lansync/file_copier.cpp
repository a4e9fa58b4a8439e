#include "lansync/file_copier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>

#include "lansync/comp_item.h"

namespace {

constexpr size_t kBufferBytes = 1u << 20;
// A file name may hold 255 bytes; keep room for the dot and the temporary suffix.
constexpr size_t kMaxLeafInTempName = 200;
// Interrupted system calls are retried, but not forever.
constexpr int kMaxInterrupts = 1000;

// Closes a descriptor once; Release hands it over for a checked close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

constexpr std::string_view kTempTag = ".tovrek-";
// Random letters and digits that end every temporary name.
constexpr size_t kTempRandomChars = 6;
constexpr size_t kMaxPidDigits = 10;

// Names tried for a new temporary file before giving up (each clash is a 1 in 62^6 event
// unless someone plants names on purpose).
constexpr int kMaxTempNameTries = 100;

std::string TempName(const std::string& leaf_in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::string leaf = leaf_in;
  if (leaf.size() > kMaxLeafInTempName) leaf.resize(kMaxLeafInTempName);
  std::string name = "." + leaf + std::string(kTempTag) + std::to_string(::getpid()) + "-";
  for (size_t i = 0; i < kTempRandomChars; ++i) name.push_back(kAlphabet[random() % (sizeof kAlphabet - 1)]);
  return name;
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the copy checks to tell whether its source was written meanwhile. The change time
// moves on every write and on every time or permission change, so an updater that puts
// the old modification time back is still seen.
bool SameSourceState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool FileCopier::ParseTemporaryName(const char* leaf, pid_t* pid) {
  const std::string_view name(leaf);
  // "." + at least one character of the real name + tag + pid + "-" + random part.
  if (name.size() < 2 + kTempTag.size() + 1 + 1 + kTempRandomChars || name[0] != '.') return false;
  const std::string_view random = name.substr(name.size() - kTempRandomChars);
  if (!std::all_of(random.begin(), random.end(), IsAsciiAlnum)) return false;
  std::string_view rest = name.substr(0, name.size() - kTempRandomChars);
  if (rest.back() != '-') return false;
  rest.remove_suffix(1);
  size_t digits = 0;
  while (digits < rest.size() && rest[rest.size() - 1 - digits] >= '0' && rest[rest.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > kMaxPidDigits) return false;
  const std::string_view number = rest.substr(rest.size() - digits);
  rest.remove_suffix(digits);
  if (rest.size() < 2 + kTempTag.size() || rest.substr(rest.size() - kTempTag.size()) != kTempTag) return false;
  uint64_t value = 0;
  for (char c : number) value = value * 10 + static_cast<uint64_t>(c - '0');
  // Pid 0 and numbers beyond any pid name no process; kill() would read them as groups.
  if (value == 0 || value > 0x7fffffffu) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

bool FileCopier::IsStaleTemporary(const char* leaf) {
  pid_t pid = 0;
  if (!ParseTemporaryName(leaf, &pid)) return false;
  // Signal 0 only asks whether the process exists; EPERM means it does, as someone else's.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void FileCopier::SetChunkBytes(size_t bytes) {
  chunk_bytes_ = std::clamp(bytes, kMinChunkBytes, kDefaultChunkBytes);
}

ssize_t FileCopier::BufferedStep(int in, int out, size_t want) {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
  want = std::min(want, kBufferBytes);
  ssize_t got = -1;
  for (int tries = 0; tries < kMaxInterrupts; ++tries) {
    got = ::read(in, buffer_.get(), want);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got <= 0) return got < 0 ? -errno : 0;
  size_t written = 0;
  int interrupts = 0;
  // Each pass writes at least one byte or fails, so the loop ends.
  while (written < static_cast<size_t>(got)) {
    ssize_t n = ::write(out, buffer_.get() + written, static_cast<size_t>(got) - written);
    if (n < 0) {
      if (errno == EINTR && ++interrupts < kMaxInterrupts) continue;
      return -errno;
    }
    if (n == 0) return -EIO;
    written += static_cast<size_t>(n);
  }
  return got;
}

ssize_t FileCopier::Step(int in, int out, size_t want, bool* kernel) {
  if (*kernel) {
    for (int tries = 0; tries < kMaxInterrupts; ++tries) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      // Not offered between these two files (another file system, an old kernel, a
      // special file system): copy through user space instead. Nothing was moved by the
      // failed call, so the file offsets are still where the buffered loop expects them.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF) {
        *kernel = false;
        break;
      }
      return -errno;
    }
    if (*kernel) return -EINTR;
  }
  return BufferedStep(in, out, want);
}

int FileCopier::CopyData(int in, int out, uint64_t size, const Progress& progress, uint64_t* copied) {
  bool kernel = kernel_copy_;
  uint64_t done = 0;
  // Copies what the file held when it was opened: a file that keeps growing cannot keep
  // the loop going, and one that shrinks ends it early at its end.
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_bytes_, size - done));
    ssize_t n = Step(in, out, want, &kernel);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) {
      // Some file systems answer the kernel copy with 0 before the end (pseudo and some
      // network file systems). Nothing moved, so the offsets still fit a plain read, which
      // tells a real end (a source cut short meanwhile) from that answer.
      if (kernel) {
        kernel = false;
        continue;
      }
      break;
    }
    done += static_cast<uint64_t>(n);
    *copied = done;
    if (!progress(done, size, false)) return ECANCELED;
  }
  if (size == 0 && !progress(0, 0, false)) return ECANCELED;
  return 0;
}

int FileCopier::Copy(const std::string& src, const std::string& dst, const Progress& progress,
                     uint64_t* copied) {
  *copied = 0;
  const size_t slash = dst.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dst.substr(0, slash);
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno;
  return CopyAt(src, dir_fd.get(), slash == std::string::npos ? dst : dst.substr(slash + 1), progress, copied);
}

int FileCopier::CopyAt(const std::string& src, int dst_dir, const std::string& leaf, const Progress& progress,
                       uint64_t* copied) {
  *copied = 0;
  // Non-blocking: opening a pipe for reading would otherwise wait for a writer for ever.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::string temp;
  Fd out;
  for (int tries = 0; tries < kMaxTempNameTries && out.get() < 0; ++tries) {
    temp = TempName(leaf);
    out = Fd(::openat(dst_dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) return errno;
  }
  if (out.get() < 0) return EEXIST;

  if (!progress(0, static_cast<uint64_t>(st.st_size), true)) {
    ::unlinkat(dst_dir, temp.c_str(), 0);
    return ECANCELED;
  }
  int rc = CopyData(in.get(), out.get(), static_cast<uint64_t>(st.st_size), progress, copied);
  if (rc == 0) {
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) {
      rc = errno;
    } else if (!SameSourceState(st, after)) {
      rc = kSourceChanged;
    }
  }
  // Like the copy the hosts know, the new file carries the source's last-write time and
  // permissions, so the next comparison by time sees the two as equal.
  if (rc == 0 && ::fchmod(out.get(), st.st_mode & kCompAttributeMask) != 0) rc = errno;
  if (rc == 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) rc = errno;
  }
  // close() is where some file systems report a failed write-back; check it.
  if (::close(out.Release()) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::renameat(dst_dir, temp.c_str(), dst_dir, leaf.c_str()) != 0) rc = errno;
  if (rc != 0) ::unlinkat(dst_dir, temp.c_str(), 0);
  return rc;
}
