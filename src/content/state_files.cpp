/*
 * Reads, writes and checks the per-game state files that let a download resume. A load first uses
 * a link-refusing lstat to confirm a regular file, returning kMissing otherwise. It then reads the
 * file through a link-refusing open with a size cap and parses it, and only a fully checked result
 * reaches the caller. A save creates the game directory when needed, then writes the whole file in
 * one runtime call. ReadWholeFile is the link-following reader for paths the operator supplies.
 */
#include "content/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "content/buffer_snapshot.h"
#include "runtime/system_log.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_safe_path.h"

namespace {

// Takes over fd and closes any valid descriptor on every path. Files of 2^31 bytes or more are
// refused whatever max_len says, an empty file succeeds without a read, and a short read counts as
// failure.
bool ReadOpened(TeeFile fd, std::vector<uint8_t>* out, uint64_t max_len) {
  if (fd == TEE_INVALID_FILE) return false;
  const uint64_t size = tee_file_get_fd_size(fd);
  bool ok = size != TEE_INVALID_SIZE && size <= max_len && size < (1ull << 31);
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = size == 0 || tee_read_file_offset(fd, 0, out->data(), out->size()) == static_cast<int64_t>(size);
  }
  tee_file_close(fd);
  return ok;
}

// Reads a state file of the game directory; false when it is missing or unreadable.
bool ReadStateFile(const std::string& game_dir, const char* name, std::vector<uint8_t>* out, uint64_t max_len) {
  return ReadOpened(tee_safe_open(game_dir.c_str(), name, 0), out, max_len);
}

bool StateFileExists(const std::string& game_dir, const char* name) {
  struct stat st {};
  return tee_safe_lstat(game_dir.c_str(), name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, uint64_t max_len) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const int fl = fcntl(fd, F_GETFL);
  // O_NONBLOCK is cleared only once fstat shows a regular file, so ReadOpened gets an ordinary
  // blocking descriptor.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  return ReadOpened(fd, out, max_len);
}

std::string SeedStatePath(const std::string& game_dir) { return game_dir + "/" + kSeedStateFile; }
std::string BitmapStatePath(const std::string& game_dir) { return game_dir + "/" + kBitmapStateFile; }

namespace {
int EnsureDir(const std::string& game_dir) {
  // An existing directory is accepted as it is; only a missing one is created, with its parents.
  if (tee_is_dir(game_dir.c_str()) == 1) return 0;
  if (tee_create_dir_path(game_dir.c_str()) != 0) {
    TEE_LOG_AT(LOG_ERR, "BUFF_MNG", "SaveState :Create Download Dir:%s Error\n", game_dir.c_str());
    return -1;
  }
  return 0;
}
}  // namespace

int SaveSeedState(const std::string& game_dir, const std::vector<uint8_t>& seed_bytes) {
  if (EnsureDir(game_dir) != 0) return -1;
  return tee_file_write_whole(SeedStatePath(game_dir).c_str(), seed_bytes.data(), seed_bytes.size());
}

int SaveBitmapState(const std::string& game_dir, const CBufferSnapshot& window) {
  if (EnsureDir(game_dir) != 0) return -1;
  std::vector<uint8_t> bytes;
  window.Serialize(&bytes);
  return tee_file_write_whole(BitmapStatePath(game_dir).c_str(), bytes.data(), bytes.size());
}

StateLoad LoadSeedState(const std::string& game_dir, SeedPtr* seed) {
  if (!StateFileExists(game_dir, kSeedStateFile)) return StateLoad::kMissing;
  std::vector<uint8_t> bytes;
  if (!ReadStateFile(game_dir, kSeedStateFile, &bytes, seed_format::kMaxSeedFileLen)) return StateLoad::kUnusable;
  // *seed is written only after parsing succeeds; on kMissing or kUnusable the caller's pointer is
  // left unchanged.
  SeedPtr parsed = CSeedInfo::Create();
  if (!parsed || parsed->ParseSeed(bytes.data(), bytes.size()) != 0) return StateLoad::kUnusable;
  *seed = parsed;
  return StateLoad::kOk;
}

StateLoad LoadBitmapState(const std::string& game_dir, uint32_t block_count, CBufferSnapshot* window) {
  if (!StateFileExists(game_dir, kBitmapStateFile)) return StateLoad::kMissing;
  std::vector<uint8_t> bytes;
  // The window of 2^32 blocks takes 512 MiB; nothing larger can be a bitmap file.
  if (!ReadStateFile(game_dir, kBitmapStateFile, &bytes, CBufferSnapshot::kHeaderLen + (1ull << 29)) ||
      bytes.size() < CBufferSnapshot::kHeaderLen) {
    return StateLoad::kUnusable;
  }
  // Bytes 8 to 11 of the header hold a big-endian byte length. It must equal what a window from
  // slot 0 over block_count slots needs, so a file saved for a different block count is refused.
  const uint32_t stored = static_cast<uint32_t>(bytes[8]) << 24 | static_cast<uint32_t>(bytes[9]) << 16 |
                          static_cast<uint32_t>(bytes[10]) << 8 | bytes[11];
  CBufferSnapshot loaded;
  if (loaded.Load(bytes.data(), bytes.size()) != 0 || loaded.GetFirstSlot() != 0 ||
      loaded.GetWinSize() != block_count || stored != CBufferSnapshot::ByteLength(0, block_count) ||
      block_count == 0) {
    return StateLoad::kUnusable;
  }
  // window is changed only here, after every check has passed.
  return window->Copy(loaded) == 0 ? StateLoad::kOk : StateLoad::kUnusable;
}
