#pragma once
// CSeedInfo: the parsed form of a seed, the description of one version of a game (its
// directories, files and one SHA-1 per block) that every block reader and writer, the share
// manager and LAN sync consult. It is reference counted and shared between owners through
// SeedPtr; after ParseSeed or GenSeed it is read-only, so several threads may read one seed
// at once. Building it (ParseSeed, GenSeed, setters) belongs to one thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/bt_file_info.h"
#include "content/seed_format.h"
#include "buffer/ref.h"

class CGameBitMap;
class CFileDirList;
class RingBuffer;
class CSeedInfo;
// Handle on a seed: copying takes a reference, destruction releases one.
using SeedPtr = tovrek::Ref<CSeedInfo>;

class CSeedInfo {
 public:
  // A fresh seed with one reference, held by the returned handle.
  static SeedPtr Create();

  void AddRef() { m_nRef.fetch_add(1, std::memory_order_relaxed); }
  virtual void Release();
  int32_t RefCount() const { return m_nRef.load(std::memory_order_acquire); }

  // --- parsing and writing (seed_info_codec.cpp) ---
  // Parses a whole seed; fills a freshly created seed. Always verifies the seed hash, and
  // refuses names that could leave the game directory, name a state file, exceed 255
  // bytes or repeat another name (compared lower-cased); block sizes below 1 KiB; and
  // seeds whose rebuilt names would take far more memory than the seed itself. 0 or -1.
  int ParseSeed(const uint8_t* bytes, size_t len);
  // Loads the file and parses it; -1 when it is no regular file of at most
  // kMaxSeedFileLen bytes or cannot be read.
  int ParseSeed(const std::string& path);
  // Parses the unread bytes of `buffer` and consumes them. Seeds are always verified; the
  // flag is kept for callers written against the older signature.
  int ParseSeed(RingBuffer& buffer, bool verify = true);
  // Writes the seed bytes. With compute_hash the seed hash is computed and stored first;
  // without it the stored hash is appended (the same bytes, as long as nothing changed).
  int GenSeed(std::vector<uint8_t>* out, bool compute_hash);
  // The same, appended to `buffer`.
  int GenSeed(RingBuffer& buffer, bool compute_hash);

  // --- building from a directory (seed_info_gen.cpp) ---
  // Builds the seed of `dir`, hashing blocks on all cores. Null texts count as empty.
  // `progress` (optional) receives the bytes hashed so far; `skipped` (optional) the
  // names of the links and special files left out of the seed. Block sizes below 1 KiB
  // are refused.
  int GenSeed(const std::string& dir, uint32_t block_size, const char* exe_name, const char* exe_param,
              const char* game_name, std::atomic<uint64_t>* progress = nullptr,
              std::vector<std::string>* skipped = nullptr);
  // Why the last GenSeed of a directory failed, naming the file or folder ("" after
  // success).
  const std::string& BuildError() const { return m_strBuildError; }
  // Appends the hashes of the blocks of one file (its first block is begin_blk).
  int GenFileSha1(const std::string& path, uint32_t block_size, uint32_t begin_blk);
  int CreateAllDir(const std::string& root) const;
  int CreateEmptyFile(const std::string& root) const;

  // --- comparing versions (seed_info_compare.cpp) ---
  // Called on the older seed with a newer one of the same game. `added` and `removed` are
  // begin blocks (of the newer and older seed); `changed` maps a newer begin block to the
  // newer block indices that must be fetched again.
  int CompareSeed(const CSeedInfo& newer, std::set<uint32_t>* added, std::set<uint32_t>* removed,
                  std::map<uint32_t, std::vector<uint32_t>>* changed) const;
  // Called on the newer seed: every block index the comparison says must be fetched.
  int GenEmptyBlk(const std::set<uint32_t>& added, const std::map<uint32_t, std::vector<uint32_t>>& changed,
                  std::vector<uint32_t>* out) const;
  // A bitmap of GetBlockCount() bits, all set except `missing`; null without memory.
  std::unique_ptr<CGameBitMap> GenBitMap(const std::vector<uint32_t>& missing) const;
  // Compares seed and listing (map mode): seed files and directories without a match on
  // disk go to the two lists; listing entries that are not part of the game get marked
  // surplus; matched listing files get linked to their seed entry.
  int CompareWithDir(CFileDirList* list, std::vector<const CBtFileInfo*>* missing_files,
                     std::vector<std::string>* missing_dirs) const;

  // --- printing (seed_info_dump.cpp) ---
  std::string DumpText(bool with_hashes) const;
  void Dump(bool with_hashes) const;

  // --- building in memory (seed_info.cpp): what GenSeed does for each entry it meets ---
  // Clears the entries and starts numbering blocks at 0 with the given block size.
  void BeginBuild(uint32_t block_size);
  void AddDir(const std::string& name) { m_vecDir.push_back(name); }
  // Appends a file at the next free block (a zero-length file owns no block); its block
  // hashes start out zero until SetBlkHash fills them. Null when the game would need more
  // than 2^32 - 1 blocks.
  const CBtFileInfo* AddFile(const std::string& name, uint64_t len, uint64_t last_write_time);
  int SetBlkHash(uint32_t blk, const uint8_t hash[20]);

  // --- lookups (seed_info.cpp) ---
  void Clear();
  const CBtFileInfo* GetBtFile(uint32_t blk) const;
  const CBtFileInfo* GetBtFileByName(const std::string& name) const;
  const CBtFileInfo* GetBtFileByBegin(uint32_t begin_blk) const;
  bool IsEmptyFile(const std::string& name) const;
  int GetBlkInfo(uint32_t blk, std::string* name, uint32_t* len, uint32_t* in_file_index) const;
  uint32_t GetBlockLen(uint32_t blk) const;
  int GetBlkHash(uint32_t blk, uint8_t out[20]) const;

  uint32_t GetBlockCount() const { return m_nBlockCount; }
  uint32_t GetBlockSize() const { return m_nBlockSize; }
  uint32_t GetGameId() const { return m_nGameId; }
  std::string GetGameName() const { return m_strGameName; }
  std::string GetExeName() const { return m_strExeName; }
  std::string GetExeParam() const { return m_strExeParam; }
  std::string GetExeModule() const { return m_strExeModule; }
  uint64_t GetTotalSize() const { return m_nTotalSize; }
  uint32_t GetSeedLen() const { return m_nSeedLen; }
  uint32_t GetEntryCount() const { return m_nEntryCount; }
  uint32_t GetHeadWord() const { return m_nHeadWord; }
  uint32_t GetTailWord() const { return m_nTailWord; }
  const uint8_t* GetSeedHash() const { return m_nGameId == 0 ? nullptr : m_SeedHash.data(); }
  // The hash whatever the game id (a locally built seed may not have one yet).
  const Sha1Digest& SeedHash() const { return m_SeedHash; }
  uint32_t GetLastUseTick() const { return m_nLastUseTick.load(std::memory_order_relaxed); }
  void StampLastUse();

  void SetGameId(uint32_t id) { m_nGameId = id; }
  void SetHeadWord(uint32_t w) { m_nHeadWord = w; }
  void SetTailWord(uint32_t w) { m_nTailWord = w; }
  void SetGameName(const std::string& s) { m_strGameName = s; }
  void SetExeName(const std::string& s) { m_strExeName = s; }
  void SetExeParam(const std::string& s) { m_strExeParam = s; }
  void SetExeModule(const std::string& s) { m_strExeModule = s; }

  const std::map<uint32_t, std::unique_ptr<CBtFileInfo>>& Files() const { return m_mapBlkFile; }
  const std::vector<std::unique_ptr<CBtFileInfo>>& EmptyFiles() const { return m_vecEmptyFile; }
  const std::vector<std::string>& Dirs() const { return m_vecDir; }
  const std::vector<Sha1Digest>& BlockHashes() const { return m_vecBlkHash; }

 protected:
  CSeedInfo();
  virtual ~CSeedInfo();

 private:
  struct WalkState;
  int WalkDir(const std::string& disk_dir, WalkState* state);
  int WriteEntries(std::vector<uint8_t>* out) const;
  bool FilesFitBlocks() const;

  std::atomic<int32_t> m_nRef{1};
  std::atomic<uint32_t> m_nLastUseTick{0};
  uint32_t m_nTailWord = 0;
  uint32_t m_nGameId = 0;
  uint32_t m_nEntryCount = 0;
  uint32_t m_nHeadWord = 0;
  uint32_t m_nBlockSize = 0;
  std::string m_strExeModule;
  std::string m_strExeName;
  std::string m_strExeParam;
  std::string m_strNote;
  std::string m_strExtra4;
  std::string m_strGameName;
  std::string m_strExtra2;
  std::string m_strExtra1;
  std::string m_strExtra3;
  std::string m_strExtra5;
  Sha1Digest m_SeedHash{};
  std::map<uint32_t, std::unique_ptr<CBtFileInfo>> m_mapBlkFile;
  std::vector<std::unique_ptr<CBtFileInfo>> m_vecEmptyFile;
  std::vector<Sha1Digest> m_vecBlkHash;
  std::vector<std::string> m_vecDir;
  std::string m_strRootPath;
  std::string m_strBuildError;
  uint32_t m_nNextBlock = 0;
  uint32_t m_nBlockCount = 0;
  uint64_t m_nTotalSize = 0;
  uint32_t m_nSeedLen = 0;
};
