#pragma once
// FileCopier: copies one regular file to its place in a destination tree, reporting
// progress after every chunk and stopping when the progress routine says so. Used on the
// thread of the mirror run that owns it; it keeps only a scratch buffer between copies.
//
// The data goes into a fresh temporary file in the destination folder
// (".<name>.tovrek-<pid>-XXXXXX") that is renamed over the real name only once it is
// complete and carries the source's permission bits and times. A cancelled or failed copy
// removes the temporary file, so the real name always holds either the old file or the
// whole new one; readers never see a truncated game file. A copy killed outright cannot
// clean up; the pid in the name lets a later run tell such a leftover (its process is gone)
// from the temporary of a run still writing it (see IsStaleTemporary).
//
// The source is opened without blocking and must be a regular file: a pipe, socket or
// device node put in its place is refused at once instead of hanging the run. A source
// written to while it is being copied (an updater patching a file in place, even one that
// puts the old modification time back) is detected by its change time, which nobody can
// set back, and the copy fails with kSourceChanged rather than leave a mixture of old and
// new content under a time that says it is current.
//
// There is deliberately no fsync before the rename: forcing every file to disk would make
// a mirror several times slower than a plain copy on a warm cache. The price is a power
// loss shortly after a run, which can leave a renamed file short or empty on disk while its
// time already matches the source. The mirror therefore also treats a size difference as
// a change (see TCompare), so the next run repairs such a file.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class FileCopier {
 public:
  // Called once with start = true before the first byte, then after every chunk with the
  // bytes of this file done so far (a file of 0 bytes reports once with done = 0). Return
  // false to cancel the copy.
  using Progress = std::function<bool(uint64_t done, uint64_t size, bool start)>;

  static constexpr size_t kDefaultChunkBytes = 8u << 20;
  // Result of a copy whose source changed under it; the caller may try again.
  static constexpr int kSourceChanged = EBUSY;
  static constexpr size_t kMinChunkBytes = 64u << 10;

  FileCopier() = default;

  // Bytes per step between two progress calls; a throttled copy uses small steps so its
  // pauses stay short and even.
  void SetChunkBytes(size_t bytes);
  // Tests switch the kernel-side copy off to exercise the buffered loop.
  void SetKernelCopy(bool enabled) { kernel_copy_ = enabled; }

  // Copies `src` to `dst`. Returns 0, or the errno value of the failing step (ECANCELED
  // when the progress routine cancelled, EINVAL for a source that is not a regular file,
  // kSourceChanged when the source was modified during the copy). *copied receives the
  // bytes written.
  int Copy(const std::string& src, const std::string& dst, const Progress& progress, uint64_t* copied);
  // The same into the entry `leaf` of the folder open as `dst_dir` (an O_PATH descriptor
  // will do): nothing is looked up by path on the destination side, so a folder swapped
  // for a link after it was opened cannot redirect the copy.
  int CopyAt(const std::string& src, int dst_dir, const std::string& leaf, const Progress& progress,
             uint64_t* copied);

  // True when `leaf` is named like one of our temporary files; *pid receives the pid of the
  // process that made it.
  static bool ParseTemporaryName(const char* leaf, pid_t* pid);
  // True for a temporary of ours whose process no longer runs on this machine: a copy that
  // was killed. A pid that is in use again (or one of another machine writing to a shared
  // folder that happens to run here) keeps the file, which errs on the side of leaving it.
  static bool IsStaleTemporary(const char* leaf);

 private:
  // Moves up to `want` bytes from `in` to `out`; returns the count, 0 at the end of the
  // source, or -errno.
  ssize_t Step(int in, int out, size_t want, bool* kernel);
  ssize_t BufferedStep(int in, int out, size_t want);
  int CopyData(int in, int out, uint64_t size, const Progress& progress, uint64_t* copied);

  size_t chunk_bytes_ = kDefaultChunkBytes;
  bool kernel_copy_ = true;
  std::unique_ptr<char[]> buffer_;  // allocated on the first buffered step
};
