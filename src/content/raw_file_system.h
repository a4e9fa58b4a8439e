#pragma once
// CRawFileSystem: a game's blocks stored as the game's own files. Block b lives in the
// file GetBtFile(b) names, at (b - begin block) * block size; there is no container or
// cache file, so a finished game directory is simply the game. It also runs the sanity
// checks that find which blocks on disk are already good.
//
// Threads: writes, sanity checks and the seed/root setters belong to the owning task's
// thread; ReadFullBlk may run on another thread (the fast sync sender's disk thread)
// because every call opens and closes its own file. Cancel() may be called from any
// thread; a running check stops at the next file or block and returns normally.
// Owns one reference on its seed and its trace log.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/block_store.h"
#include "content/file_system_layer.h"
#include "content/seed_info.h"
#include "runtime/tee_file.h"

class CBufferSnapshot;
class CFileDirList;
class CLogFile;

// What the last sanity check found, for reports to a user.
struct SanityReport {
  uint32_t blocks_good = 0;
  uint32_t blocks_missing = 0;  // files absent or that could not be opened
  uint32_t blocks_bad = 0;      // read or hash failures in files that exist
  uint32_t files_trimmed = 0;   // cut back to their seed length
  uint32_t files_deleted = 0;   // not part of the game
  uint32_t dirs_deleted = 0;
  uint32_t names_recased = 0;   // renamed to the seed's spelling
  // Surplus links, FIFOs, sockets and devices that were not deleted, and links or special
  // files standing where the seed names a file or folder ('\\' names).
  std::vector<std::string> left_alone;
  bool cancelled = false;
};

class CRawFileSystem : public FileSystemLayer, public IBlockStore {
 public:
  using ChangedMap = std::map<uint32_t, std::vector<uint32_t>>;

  CRawFileSystem();
  CRawFileSystem(const std::string& root, const SeedPtr& seed);
  ~CRawFileSystem() override;

  int Init(const std::string& root, const SeedPtr& seed);
  int SetSeed(const SeedPtr& seed);
  const SeedPtr& Seed() const { return m_pSeedInfo; }
  const std::string& Root() const { return m_strRoot; }

  int ReadFullBlk(uint32_t blk, RingBuffer& buffer) override;

  // IBlockStore over the game's files. Writes do not stamp file times (no window), and
  // Flush has nothing to do: every call opens and closes its file, and like the rest of
  // the store it leaves syncing to the system.
  int ReadBlock(uint32_t blk, RingBuffer* out) override;
  int WriteBlock(uint32_t blk, const uint8_t* data, uint32_t len) override;
  uint32_t BlockLength(uint32_t blk) const override;
  uint32_t BlockCount() const override;
  int Flush() override { return 0; }

  int ReadFullBlk(uint32_t blk, std::vector<uint8_t>* out);
  // Writes one whole block (its length must be the block's length). Creates the file at
  // its full length first when missing (*created). With a window, a write that completes
  // the file stamps the seed's last-write time on it. Setting the block's bit is the
  // caller's business.
  int WriteFullBlk(uint32_t blk, const uint8_t* bytes, uint32_t len, const CBufferSnapshot* window, bool* created);
  // Creates root + name (a seed name) anew, with its folders, at `len` bytes. Nothing is
  // created or cut through a link, and only a regular file is replaced.
  static int MallocFullFile(const std::string& root, const std::string& name, uint64_t len);

  // Marks in `window` every block already good on disk. The fast check trusts files whose
  // length and time match the seed; the full check hashes every block. `progress` gets
  // the bytes dealt with. With `compare`, surplus entries are deleted and missing folders
  // created first. `list` may be null (the root is listed here).
  int FastSanityCheck(CBufferSnapshot* window, std::atomic<uint64_t>* progress, CFileDirList* list, bool compare);
  int FullSanityCheck(CBufferSnapshot* window, std::atomic<uint64_t>* progress, CFileDirList* list, bool compare);
  const SanityReport& LastReport() const { return m_report; }

  // Deletes the files of the seed in use whose begin blocks are in `removed` (emptied).
  int EraseDirtyData(std::set<uint32_t>* removed, ChangedMap* changed);
  // Gives every changed file its length in `seed` (`changed` is emptied).
  int ResizeFile(const CSeedInfo* seed, ChangedMap* changed);
  // Lists the root and runs the fast check with compare on that listing.
  int UpdateDir(CBufferSnapshot* window);
  int CreateAllDir();

  void Cancel() { m_bCancel.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return m_bCancel.load(std::memory_order_relaxed); }

 private:
  // Reads block `blk` into the memory `room(len)` hands out (null: refused) and calls
  // `done(len)` once all of it is in. 0 or -1.
  template <typename Room, typename Done>
  int ReadBlockInto(uint32_t blk, Room room, Done done);
  int SanityCheck(bool full, CBufferSnapshot* window, std::atomic<uint64_t>* progress, CFileDirList* list,
                  bool compare);
  std::string PathOf(const CBtFileInfo& f) const;
  // Opens a game file by its seed name, only as a regular file reached without a link.
  TeeFile OpenGameFile(const std::string& name, uint32_t flags) const;

  SeedPtr m_pSeedInfo;
  std::string m_strRoot;
  std::atomic<bool> m_bCancel{false};
  std::unique_ptr<CLogFile> m_pLog;
  SanityReport m_report;
};

// Renames the parts of root + seed_name whose spelling on disk differs only in case to
// the seed's spelling. 0 when the seed spelling exists afterwards.
int MatchNameCase(const std::string& root, const std::string& seed_name);
