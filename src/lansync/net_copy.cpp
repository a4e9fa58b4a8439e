// TNetCopy: the copy as a whole, the comparison of seed and disk, local hashing and the
// local steps (rubbish, folders, empty files, files whose data is already right).
#include "lansync/net_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "content/block_hasher.h"
#include "content/seed_name.h"
#include "lansync/net_copy_impl.h"
#include "node/node_services.h"
#include "node/lock_ip.h"
#include "node/node_settings.h"
#include "runtime/console_sink.h"
#include "runtime/tee_dir.h"
#include "runtime/tee_file.h"
#include "runtime/tee_safe_path.h"
#include "runtime/tee_time.h"
#include "tovrek/tovrek.h"

namespace {

// Folders nested deeper than this are not listed inside: no seed names such a tree, and
// a hostile one could otherwise exhaust descriptors.
constexpr int kMaxListDepth = 128;

// Blocks hashed between two progress reports: large enough to keep every core and the
// disk busy across file boundaries, small enough for a report every second or so even on
// a slow disk.
constexpr uint32_t kHashBatchBlocks = 256;

// The host asks every copy of this process to read and compare every file (the
// commands' --full).
bool FullCheckAsked() {
  const char* v = std::getenv("TOVREK_FULL_CHECK");
  return v && std::strcmp(v, "1") == 0;
}

std::string JoinRel(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  if (rel.empty()) return base;
  return base + "/" + rel;
}

}  // namespace

// --- TNetCopy ---------------------------------------------------------------------------

TNetCopy::TNetCopy(std::string srcIp, uint16_t srcPort, uint32_t gameId, const uint8_t gameHash[20],
                   std::string targetRoot, std::string targetRel, NetCopyCallback callback, int32_t key,
                   bool ordered)
    : m_pImpl(std::make_unique<Impl>(*this, std::move(srcIp), srcPort, gameId, gameHash, std::move(targetRoot),
                                     std::move(targetRel), std::move(callback), key, ordered)),
      m_nIoCacheBlocks(g_client_io_list_size > 0 ? static_cast<uint32_t>(g_client_io_list_size) : 100),
      m_Sleep(tee_sleep) {}

TNetCopy::~TNetCopy() = default;

void TNetCopy::Abort() { m_pImpl->Abort(); }

void TNetCopy::SetPipelined(bool on) { m_pImpl->m_bPipeline = on; }

void TNetCopy::SetFullCheck(bool on) { m_pImpl->m_bFullCheck = on; }

bool TNetCopy::StartUpdate(int* code, std::string* text, bool fetchSeed, const uint8_t* seed, size_t seedLen) {
  int localCode = 0;
  std::string localText;
  if (!code) code = &localCode;
  if (!text) text = &localText;
  try {
    return m_pImpl->Run(code, text, fetchSeed, seed, seedLen);
  } catch (const std::exception& e) {
    *code = kErrException;
    *text = std::string("Exception:") + e.what();
  } catch (...) {
    *code = kErrException;
    *text = "StartUpdate Exception!";
  }
  m_pImpl->CloseOpenFiles(true);
  return false;
}

// --- Impl: set-up and the whole run ------------------------------------------------------

TNetCopy::Impl::Impl(TNetCopy& owner, std::string srcIp, uint16_t srcPort, uint32_t gameId,
                     const uint8_t gameHash[20], std::string root, std::string rel, NetCopyCallback callback,
                     int32_t key, bool ordered)
    : m_Owner(owner),
      m_strSrcIp(std::move(srcIp)),
      m_nSrcPort(srcPort),
      m_nGameId(gameId),
      m_strRoot(std::move(root)),
      m_strRel(std::move(rel)),
      m_Callback(std::move(callback)),
      m_nKey(key),
      m_bOrdered(ordered),
      m_strLocalIp(ReadLockIp()),
      m_bFullCheck(FullCheckAsked()),
      m_bPipeline(g_client_pipeline),
      m_nPipeWorkers(std::clamp(std::thread::hardware_concurrency() + 2, 4u, 8u)) {
  if (gameHash) {
    std::memcpy(m_GameHash, gameHash, 20);
  } else {
    std::memset(m_GameHash, 0, 20);
  }
  char name[64];
  std::snprintf(name, sizeof name, "sync-from-net-%u.txt", gameId);
  m_Log.Open(name, false);
}

TNetCopy::Impl::~Impl() {
  CloseOpenFiles(true);
  CloseSocket();
}

void TNetCopy::Impl::Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  m_Log.VWrite(fmt, ap);
  va_end(ap);
}

void TNetCopy::Impl::Fail(int code, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  m_nCode = code;
  m_strText = text;
  Log("TNetCopy-[StartUpdate]%s:%d\n", text, code);
}

NetCopyCallback HostReportsOf(INodeServices& node) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  return [&node, cancelled](uint32_t code, void* data, int32_t len, int32_t key) {
    if (cancelled->load()) return -1;
    node.AskHost(code, data, len, 0, key, [cancelled](int result, uint8_t*, int32_t) {
      if (result == -1) cancelled->store(true);
    });
    return cancelled->load() ? -1 : 0;
  };
}

int TNetCopy::Impl::Callback(uint32_t code, void* data, int32_t len) {
  const int rc = m_Callback ? m_Callback(code, data, len, m_nKey) : 0;
  return m_bAbort.load() ? -1 : rc;
}

std::string TNetCopy::Impl::RelOf(const std::string& name) const { return JoinRel(m_strRel, SeedNameToRel("\\" + name)); }

bool TNetCopy::Impl::Run(int* code, std::string* text, bool fetchSeed, const uint8_t* seed, size_t seedLen) {
  m_nCode = 0;
  m_strText.clear();
  Log("TNetCopy-[StartUpdate]@@@@@@@@@@@@@@@@@StartUpdate@@@@@@@@@@@@@@@@@@@@@@@@@@!!!\n");
  auto finish = [&](bool ok) {
    *code = m_nCode;
    *text = m_strText;
    return ok;
  };
  // The root is the caller's choice and is made like any folder it names; below it the
  // target folder (and its missing parents) is made without following a link on the way.
  if ((tee_is_dir(m_strRoot.c_str()) != 1 && tee_create_dir_path(m_strRoot.c_str()) != 0) ||
      tee_safe_make_dirs(m_strRoot.c_str(), m_strRel.c_str()) != 0) {
    Fail(kErrDirectory, "Can not create directory:%s/%s", m_strRoot.c_str(), m_strRel.c_str());
    return finish(false);
  }
  std::string seedBytes;
  // The version asked for; the seed's own hash replaces m_GameHash once it is read.
  uint8_t asked[20];
  std::memcpy(asked, m_GameHash, sizeof asked);
  if (fetchSeed) {
    const int rc = NetGetSeedFile(&seedBytes);
    if (rc != 0) {
      Log("TNetCopy-[StartUpdate]NetGetSeedFile failed %s:%d,err:%d\n", m_strText.c_str(), m_nCode, errno);
      return finish(false);
    }
  } else if (seed && seedLen) {
    seedBytes.assign(reinterpret_cast<const char*>(seed), seedLen);
  }
  m_Owner.m_strSeed = seedBytes;
  if (!GetSrcFileListFromData(seedBytes)) {
    Fail(kErrSeed, "Read Seed Data Error!");
    return finish(false);
  }
  // A fetched seed is whatever the source shares under the id: a pull asked for one
  // version, and another one must not replace the folder's files.
  if (fetchSeed && !SeedIsTheAskedVersion(asked)) return finish(false);
  if (!GetDstFileList()) {
    Fail(kErrSeed, "Scanning dst path fail! path:%s/%s", m_strRoot.c_str(), m_strRel.c_str());
    return finish(false);
  }
  // Nothing has changed on disk yet; a folder of another game is refused before the
  // comparison marks its files as rubbish.
  if (!CheckNoOtherGame()) return finish(false);
  LoadLastCopy();
  ClassifyItems();
  if (!CalcUpdateBlockHash()) return finish(false);
  if (m_bCancel) {
    Fail(kErrCancelled, "User Canceled On Calcing Block Hash!");
    return finish(false);
  }
  if (!DeleteRubbishInTheWay()) TEE_CONSOLE("%s\n", m_strText.c_str());
  m_nCode = 0;
  m_strText.clear();
  if (!UpdateDirectorys()) {
    m_nCode = kErrDirectory;
    return finish(false);
  }
  if (!UpdateZeroFiles()) {
    m_nCode = kErrZeroFile;
    return finish(false);
  }
  if (!UpdateDataFineFile()) return finish(false);
  if (!UpdateBlocks()) return finish(false);
  if (m_bCancel) {
    Fail(kErrCancelled, "User Canceled On Recv Block Data!");
    return finish(false);
  }
  // Every block is in and verified: only now do the files the new version does not name
  // go. A failure here leaves rubbish, never a broken game, so it is only logged.
  if (!DeleteRubbish()) TEE_CONSOLE("%s\n", m_strText.c_str());
  m_nCode = 0;
  m_strText.clear();
  // The names of new files and folders reach the device before the seed that vouches
  // for them (their data was flushed as each file completed).
  if (!FlushFolders()) return finish(false);
  Log("TNetCopy-[StartUpdate]Start Write seed file [%s]\n", kSeedStateFile);
  // A failed seed write does not undo a complete copy: the next copy finds the files equal
  // and only writes the seed again.
  if (!WriteSeedFile(seedBytes)) {
    Log("TNetCopy-[StartUpdate]seed file write failed: %d\n", errno);
  } else {
    SaveCopyRecord();
  }
  Log("TNetCopy-[StartUpdate]@@@@@@@@@@@@@@@@@StartUpdate End Succ@@@@@@@@@@@@@@@@@@@@@@@@@!!!\n");
  return finish(true);
}

// --- the two lists -----------------------------------------------------------------------

bool TNetCopy::Impl::GetSrcFileListFromData(const std::string& seed) {
  if (seed.empty()) return false;
  SeedPtr parsed = CSeedInfo::Create();
  // The parser verifies the seed hash and refuses every name that could leave the target
  // folder or name a state file, so the names below are safe to join to the target.
  if (parsed->ParseSeed(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()) != 0) return false;
  if (!parsed->GetSeedHash()) return false;
  std::memcpy(m_GameHash, parsed->SeedHash().data(), 20);
  m_nBlockSize = parsed->GetBlockSize();
  auto addFile = [&](const CBtFileInfo& f) {
    auto item = std::make_unique<TCopyItem>();
    item->name = f.GetName().substr(!f.GetName().empty() && f.GetName()[0] == '\\' ? 1 : 0);
    item->length = f.GetFileLen();
    item->time = f.GetLastWriteTime();
    item->begin = f.GetBeginBlk();
    item->count = f.GetBlkCount();
    if (item->length && item->count) item->last_len = f.GetBlockLen(item->count - 1, m_nBlockSize);
    m_SrcFiles.push_back(std::move(item));
  };
  for (const auto& [begin, f] : parsed->Files()) addFile(*f);
  for (const auto& f : parsed->EmptyFiles()) addFile(*f);
  for (const std::string& d : parsed->Dirs()) {
    auto item = std::make_unique<TCopyItem>();
    item->name = d.substr(!d.empty() && d[0] == '\\' ? 1 : 0);
    if (item->name.empty()) continue;
    m_SrcDirs.push_back(std::move(item));
  }
  for (const auto& f : m_SrcFiles) m_SeedNames.insert(f->name);
  for (const auto& d : m_SrcDirs) m_SeedNames.insert(d->name);
  m_LocalHash.assign(parsed->GetBlockCount(), Sha1Digest{});
  m_LocalHashSet.assign(parsed->GetBlockCount(), 0);
  m_pSeed = parsed;
  return true;
}

bool TNetCopy::Impl::GetDstFileList() {
  struct ListState {
    TNetCopy::Impl* self;
    std::string prefix;  // seed-form name of the folder being listed ("" or "a\b\")
    std::string relDisk; // its disk path below the target
    int dirFd;
    int depth;
    struct Sub {
      std::string prefix;  // seed-form name with the trailing '\'
      std::string rel;     // disk path below the target
    };
    std::vector<Sub> subdirs;
  };
  struct Walker {
    static int Entry(const TeeSafeEntry& e, void* user) {
      auto* st = static_cast<ListState*>(user);
      const std::string leaf = e.name;
      const std::string rel = st->relDisk.empty() ? leaf : st->relDisk + "/" + leaf;
      // A '\' inside a local name can never be named by a seed (it separates levels
      // there); such an entry is rubbish, whatever it is.
      const bool plainName = leaf.find('\\') == std::string::npos;
      if (plainName && S_ISDIR(e.st.st_mode)) {
        auto item = std::make_unique<TCopyItem>();
        item->name = st->prefix + leaf;
        st->self->m_DstDirs.push_back(std::move(item));
        st->subdirs.push_back({st->prefix + leaf + "\\", rel});
      } else if (plainName && S_ISREG(e.st.st_mode)) {
        auto item = std::make_unique<TCopyItem>();
        item->name = st->prefix + leaf;
        item->length = static_cast<uint64_t>(e.st.st_size);
        tee_timespec_to_filetime(e.st.st_mtim, &item->time);
        st->self->m_DstFiles.push_back(std::move(item));
      } else {
        // Links, FIFOs, sockets and devices are removed (the entry itself, never what it
        // points at); the seed's file of that name is then fetched anew.
        st->self->m_RubbishOther.push_back(rel);
      }
      return 0;
    }
  };
  // Folders waiting to be listed are kept by name, not by descriptor, so a wide tree
  // never holds more than one folder open.
  std::vector<ListState> todo;
  todo.push_back(ListState{this, "", "", -1, 0, {}});
  bool first = true;
  while (!todo.empty()) {
    ListState st = std::move(todo.back());
    todo.pop_back();
    st.dirFd = tee_safe_open_dir(m_strRoot.c_str(), JoinRel(m_strRel, st.relDisk).c_str(), false);
    if (st.dirFd < 0) {
      if (first) return false;  // the target itself
      continue;                 // a folder that cannot be opened lists as empty
    }
    first = false;
    const int rc = tee_safe_each_entry(st.dirFd, &Walker::Entry, &st);
    ::close(st.dirFd);
    if (rc != 0) {
      Log("TNetCopy-[GetDstFileList_]listing %s failed: %d\n", st.relDisk.c_str(), errno);
      return false;
    }
    for (const auto& sub : st.subdirs) {
      // Deeper than any seed can name (its names have at most 255 bytes): such a folder
      // is not listed inside; unnamed by the seed it goes as a whole.
      if (st.depth + 1 > kMaxListDepth) continue;
      todo.push_back(ListState{this, sub.prefix, sub.rel, -1, st.depth + 1, {}});
    }
  }
  return true;
}

bool TNetCopy::Impl::CheckNoOtherGame() {
  const std::string seedLeaf = kSeedStateFile;
  const std::string bitmapLeaf = kBitmapStateFile;
  // A game's folder above the target (the root included, when the target lies below it):
  // the copy would rewrite part of that game.
  std::vector<std::string> above;
  if (!m_strRel.empty()) above.emplace_back();
  for (size_t slash = m_strRel.find('/'); slash != std::string::npos; slash = m_strRel.find('/', slash + 1)) {
    above.push_back(m_strRel.substr(0, slash));
  }
  for (const std::string& dir : above) {
    struct stat st;
    if (tee_safe_lstat(m_strRoot.c_str(), JoinRel(dir, seedLeaf).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      Fail(kErrOtherGame, "The target lies inside the folder of a game: %s/%s", m_strRoot.c_str(), dir.c_str());
      return false;
    }
  }
  for (const auto& f : m_DstFiles) {
    const size_t slash = f->name.rfind('\\');
    const std::string leaf = slash == std::string::npos ? f->name : f->name.substr(slash + 1);
    if (leaf != seedLeaf && leaf != bitmapLeaf) continue;
    if (slash != std::string::npos) {
      // State files below the target belong to a game kept in that folder; the seed cannot
      // name them, so the copy would delete that game.
      Fail(kErrOtherGame, "Another game lives below the target: %s", f->name.c_str());
      return false;
    }
    if (leaf != seedLeaf) continue;
    // The target's own seed: the same game id is an older or newer version of this game
    // (what a sync-to updates); another id is another game that would be emptied.
    uint8_t head[12];
    const int fd = tee_safe_open(m_strRoot.c_str(), RelOf(f->name).c_str(), TEE_FILE_EXISTING);
    const ssize_t n = fd >= 0 ? ::pread(fd, head, sizeof head, 0) : -1;
    if (fd >= 0) ::close(fd);
    if (n != static_cast<ssize_t>(sizeof head)) continue;  // unreadable or cut: no game it could name
    const uint32_t id = uint32_t{head[8]} | uint32_t{head[9]} << 8 | uint32_t{head[10]} << 16 |
                        uint32_t{head[11]} << 24;
    if (id != m_pSeed->GetGameId()) {
      Fail(kErrOtherGame, "The target holds game %u, not game %u", id, m_pSeed->GetGameId());
      return false;
    }
  }
  return true;
}

void TNetCopy::Impl::ClassifyItems() {
  // Linux names are case-sensitive: a local "DATA.BIN" is not the seed's "data.bin" (the
  // writes go to the seed's spelling), so the two are matched byte for byte and the other
  // spelling is rubbish.
  auto byName = [](const std::unique_ptr<TCopyItem>& a, const std::unique_ptr<TCopyItem>& b) {
    return a->name < b->name;
  };
  std::sort(m_SrcFiles.begin(), m_SrcFiles.end(), byName);
  std::sort(m_DstFiles.begin(), m_DstFiles.end(), byName);
  auto toChanged = [&](TCopyItem* s) {
    if (s->length == 0) {
      m_ZeroFiles.push_back(s);
    } else {
      m_ChangedFiles.push_back(s);
    }
  };
  size_t i = 0, j = 0;
  while (i < m_SrcFiles.size() || j < m_DstFiles.size()) {
    TCopyItem* s = i < m_SrcFiles.size() ? m_SrcFiles[i].get() : nullptr;
    TCopyItem* d = j < m_DstFiles.size() ? m_DstFiles[j].get() : nullptr;
    if (s && (!d || s->name < d->name)) {
      s->is_new = true;
      toChanged(s);
      ++i;
    } else if (d && (!s || d->name < s->name)) {
      m_RubbishFiles.push_back(d);
      ++j;
    } else {
      s->exists_locally = true;
      s->local_length = d->length;
      s->local_time = d->time;
      // A full check trusts no length and time: every file is read and compared.
      if (s->length != d->length || s->time != d->time || m_bFullCheck) toChanged(s);
      ++i;
      ++j;
    }
  }
  std::sort(m_SrcDirs.begin(), m_SrcDirs.end(), byName);
  std::sort(m_DstDirs.begin(), m_DstDirs.end(), byName);
  i = j = 0;
  while (i < m_SrcDirs.size() || j < m_DstDirs.size()) {
    TCopyItem* s = i < m_SrcDirs.size() ? m_SrcDirs[i].get() : nullptr;
    TCopyItem* d = j < m_DstDirs.size() ? m_DstDirs[j].get() : nullptr;
    if (s && (!d || s->name < d->name)) {
      m_CreateDirs.push_back(s);
      ++i;
    } else if (d && (!s || d->name < s->name)) {
      m_RubbishDirs.push_back(d);
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  // A file that is a folder on disk (or the reverse) is handled by the rubbish pass: the
  // folder is not a seed folder, so it goes; the file is new.
}

// --- local hashing -------------------------------------------------------------------------

bool TNetCopy::Impl::CalcUpdateBlockHash() {
  struct Work {
    TCopyItem* item;
    uint64_t m;
    uint32_t c;
  };
  std::vector<Work> work;
  uint32_t total = 0;
  for (TCopyItem* f : m_ChangedFiles) {
    if (!f->exists_locally || f->is_new) continue;
    const uint64_t m = std::min(f->length, f->local_length);
    const uint64_t M = std::max(f->length, f->local_length);
    const uint32_t n = m ? CBtFileInfo::BlockCountFor(m, m_nBlockSize) : 0;
    if (n == 0) continue;
    const uint64_t r = CBtFileInfo::LastBlockLen(m, m_nBlockSize);
    uint32_t c = (r == m_nBlockSize || m == M) ? n : n - 1;
    c = std::min(c, f->count);
    if (c == 0) continue;
    work.push_back({f, m, c});
    total += c;
  }
  Log("TNetCopy-[CalcUpdateBlockHash]Start Calc Block Hash!!!\n");
  if (m_bOrdered) {
    int rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
      rc = ConnectToServer();
      if (rc == 0 || m_bCancel || (rc != kErrConnect && rc != kErrSocket)) break;
    }
    if (rc != 0) {
      Log("TNetCopy-[CalcUpdateBlockHash]Start Calc Block ConnectToServer failed %s:%d,last err: %d\n",
          m_strText.c_str(), m_nCode, errno);
      return false;
    }
  }
  // Files the last copy left untouched need no reading; the rest are hashed in batches of
  // files on all cores, one progress report (and cancel check) per batch.
  uint32_t hashed = 0;
  std::vector<Work> toRead;
  for (const Work& w : work) {
    if (TrustLastCopy(*w.item, w.c)) {
      hashed += w.c;
      m_Owner.m_Counters.blocks_trusted += w.c;
    } else {
      toRead.push_back(w);
    }
  }
  CBlockHasher hasher;
  for (size_t next = 0; next < toRead.size();) {
    std::vector<HashFileJob> jobs;
    uint32_t blocks = 0;
    const size_t first = next;
    while (next < toRead.size() && (jobs.empty() || blocks < kHashBatchBlocks)) {
      const Work& w = toRead[next++];
      HashFileJob job;
      job.root = m_strRoot;
      job.path = RelOf(w.item->name);
      job.file_len = w.m;
      job.block_size = m_nBlockSize;
      job.block_count = w.c;
      job.first_out = blocks;
      jobs.push_back(std::move(job));
      blocks += w.c;
    }
    std::vector<BlockHashResult> out;
    hasher.Run(jobs, &out, &m_bAbort);
    for (size_t j = 0; j < jobs.size(); ++j) {
      const Work& w = toRead[first + j];
      for (uint32_t k = 0; k < w.c; ++k) {
        const size_t at = jobs[j].first_out + k;
        if (m_bAbort.load()) break;
        if (at >= out.size() || !out[at].ok) {
          Fail(kErrReadLocal, "ReadData [file:%s] Err[block=%u]", w.item->name.c_str(), k);
          CloseSocket();
          return false;
        }
        m_LocalHash[w.item->begin + k] = out[at].hash;
        m_LocalHashSet[w.item->begin + k] = 1;
      }
    }
    hashed += blocks;
    uint8_t data[32];
    std::memcpy(data, &m_nGameId, 4);
    std::memcpy(data + 4, m_GameHash, 20);
    std::memcpy(data + 24, &hashed, 4);
    std::memcpy(data + 28, &total, 4);
    if ((m_Callback || m_bAbort.load()) && Callback(CMD_GAME_SYNC_HASHING, data, sizeof data) == -1) {
      m_bCancel = true;
      Fail(kErrCancelled, "User cancel %s", toRead[next - 1].item->name.c_str());
      CloseSocket();
      return false;
    }
    if (m_bOrdered) NetReportSpeed(0, 0);
  }
  m_Owner.m_Counters.blocks_hashed = hashed;
  CloseSocket();
  Log("TNetCopy-[CalcUpdateBlockHash]Calc Block Hash End!!!\n");
  return true;
}

bool TNetCopy::Impl::LocalHashMatches(uint32_t blk) const {
  if (blk >= m_LocalHashSet.size() || !m_LocalHashSet[blk]) return false;
  return m_LocalHash[blk] == m_pSeed->BlockHashes()[blk];
}

// --- local steps ---------------------------------------------------------------------------

bool TNetCopy::Impl::SeedIsTheAskedVersion(const uint8_t asked[20]) {
  if (m_pSeed->GetGameId() == m_nGameId && std::memcmp(asked, m_GameHash, 20) == 0) return true;
  const std::string want = HashHex(asked);
  const std::string got = HashHex(m_GameHash);
  Fail(kErrVersion, "the source shares game %u version %s, not game %u version %s", m_pSeed->GetGameId(),
       got.c_str(), m_nGameId, want.c_str());
  uint8_t offered[24];
  const uint32_t id = m_pSeed->GetGameId();
  std::memcpy(offered, &id, 4);
  std::memcpy(offered + 4, m_GameHash, 20);
  Callback(CMD_GET_SEED_ERROR, offered, sizeof offered);
  return false;
}

bool TNetCopy::Impl::NamedBySeed(const std::string& name) const {
  if (m_SeedNames.count(name)) return true;
  const std::string below = name + "\\";
  auto it = m_SeedNames.lower_bound(below);
  return it != m_SeedNames.end() && it->compare(0, below.size(), below) == 0;
}

bool TNetCopy::Impl::DeleteRubbishInTheWay() {
  Log("TNetCopy-[DeleteRubbish]Start Delete Runbish in the way\n");
  // The old seed goes first: from here on the folder no longer claims any version until
  // the copy has written and flushed every block.
  const std::string seedRel = JoinRel(m_strRel, kSeedStateFile);
  if (tee_safe_unlink(m_strRoot.c_str(), seedRel.c_str()) == 0) {
    const int dfd = tee_safe_open_dir(m_strRoot.c_str(), m_strRel.c_str(), false);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  // Whatever stays is removed after the copy (DeleteRubbish); a folder above a new entry
  // is not rubbish at all and stays.
  std::vector<std::string> laterOther;
  std::vector<TCopyItem*> laterFiles, laterDirs;
  std::vector<std::string> nowOther;
  std::vector<TCopyItem*> nowFiles, nowDirs;

  for (TCopyItem* d : m_RubbishDirs) {
    if (m_SeedNames.count(d->name)) {
      nowDirs.push_back(d);  // a file of the new version goes here
    } else if (!NamedBySeed(d->name)) {
      laterDirs.push_back(d);
    }
  }
  // What lies inside a folder that goes now goes with it.
  auto insideNowDir = [&](const std::string& name) {
    for (TCopyItem* d : nowDirs) {
      if (name.size() > d->name.size() && name.compare(0, d->name.size(), d->name) == 0 && name[d->name.size()] == '\\') {
        return true;
      }
    }
    return false;
  };
  for (TCopyItem* f : m_RubbishFiles) {
    if (NamedBySeed(f->name)) {
      nowFiles.push_back(f);
    } else if (!insideNowDir(f->name)) {
      laterFiles.push_back(f);
    }
  }
  laterDirs.erase(std::remove_if(laterDirs.begin(), laterDirs.end(), [&](TCopyItem* d) { return insideNowDir(d->name); }),
                  laterDirs.end());
  for (const std::string& rel : m_RubbishOther) {
    std::string name = rel;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (NamedBySeed(name)) {
      nowOther.push_back(rel);
    } else if (!insideNowDir(name)) {
      laterOther.push_back(rel);
    }
  }
  m_RubbishOther.swap(nowOther);
  m_RubbishFiles.swap(nowFiles);
  m_RubbishDirs.swap(nowDirs);
  const bool ok = DeleteRubbish();
  m_RubbishOther.swap(laterOther);
  m_RubbishFiles.swap(laterFiles);
  m_RubbishDirs.swap(laterDirs);
  return ok;
}

bool TNetCopy::Impl::DeleteRubbish() {
  Log("TNetCopy-[DeleteRubbish]Start Delete Runbish\n");
  bool ok = true;
  for (const std::string& rel : m_RubbishOther) {
    const std::string full = JoinRel(m_strRel, rel);
    const size_t slash = full.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : full.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
    const int dfd = tee_safe_open_dir(m_strRoot.c_str(), parent.c_str(), false);
    // unlinkat never follows the entry: a link goes, its target stays.
    if (dfd < 0 || ::unlinkat(dfd, leaf.c_str(), 0) != 0) {
      if (ok) Fail(kErrSeed, "Can not delete file:[%s],errorcode:[%d]", rel.c_str(), errno);
      ok = false;
    } else {
      ++m_Owner.m_Counters.files_deleted;
    }
    if (dfd >= 0) ::close(dfd);
  }
  for (TCopyItem* f : m_RubbishFiles) {
    if (tee_safe_unlink(m_strRoot.c_str(), RelOf(f->name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      Fail(kErrSeed, "Can not delete file:[%s],errorcode:[%d]", f->name.c_str(), errno);
      return false;
    }
    ++m_Owner.m_Counters.files_deleted;
  }
  std::vector<TCopyItem*> dirs = m_RubbishDirs;
  std::sort(dirs.begin(), dirs.end(), [](TCopyItem* a, TCopyItem* b) { return a->name < b->name; });
  for (TCopyItem* d : dirs) {
    struct stat st;
    if (tee_safe_lstat(m_strRoot.c_str(), RelOf(d->name).c_str(), &st) != 0) continue;  // gone with its parent
    if (tee_safe_remove_tree(m_strRoot.c_str(), RelOf(d->name).c_str(), nullptr) != 0) {
      Fail(kErrSeed, "Can not delete dir:[%s],errorcode:[%d]", d->name.c_str(), errno);
      return false;
    }
  }
  return ok;
}

bool TNetCopy::Impl::UpdateDirectorys() {
  Log("TNetCopy-[UpdateDirectorys]Start Update Directorys\n");
  for (TCopyItem* d : m_CreateDirs) {
    if (tee_safe_make_dirs(m_strRoot.c_str(), RelOf(d->name).c_str()) != 0) {
      Fail(kErrDirectory, "Can not create directory[%s]", d->name.c_str());
      return false;
    }
    NoteNewEntry(RelOf(d->name));
  }
  return true;
}

namespace {

int SetTimes(int fd, uint64_t filetime) {
  const timespec t = tee_filetime_to_timespec(filetime);
  const timespec both[2] = {t, t};
  return ::futimens(fd, both);
}

}  // namespace

bool TNetCopy::Impl::UpdateZeroFiles() {
  for (TCopyItem* f : m_ZeroFiles) {
    const int fd = tee_safe_open(m_strRoot.c_str(), RelOf(f->name).c_str(),
                                 TEE_FILE_READ_WRITE | TEE_FILE_CREATE | TEE_SAFE_MAKE_DIRS);
    if (fd < 0) {
      Fail(kErrZeroFile, "Can not create zero file[%s]", f->name.c_str());
      return false;
    }
    const bool ok = ::ftruncate(fd, 0) == 0 && SetTimes(fd, f->time) == 0;
    ::close(fd);
    if (!ok) {
      Fail(kErrZeroFile, "Can not create zero file[%s]", f->name.c_str());
      return false;
    }
    if (f->is_new) NoteNewEntry(RelOf(f->name));
  }
  return true;
}

bool TNetCopy::Impl::UpdateDataFineFile() {
  for (TCopyItem* f : m_ChangedFiles) {
    if (!f->exists_locally || f->is_new || f->local_length < f->length) continue;
    bool fine = f->count > 0;
    for (uint32_t k = 0; fine && k < f->count; ++k) fine = LocalHashMatches(f->begin + k);
    if (!fine) continue;
    const int fd = tee_safe_open(m_strRoot.c_str(), RelOf(f->name).c_str(), TEE_FILE_READ_WRITE);
    if (fd < 0) {
      Fail(kErrOpen, "Can not open file [%s], err=%d", f->name.c_str(), errno);
      return false;
    }
    // Bytes past the seed's length are not part of the game: the file is cut so it is
    // exactly what the seed describes.
    if (f->local_length > f->length && ::ftruncate(fd, static_cast<off_t>(f->length)) != 0) {
      Log("TNetCopy-[UpdateDataFineFile]cut %s failed: %d\n", f->name.c_str(), errno);
    }
    if (SetTimes(fd, f->time) != 0) {
      Log("TNetCopy-[UpdateDataFineFile]UpdateBlocks(): Can Not Set File[%s] Time! Code[%d]\n", f->name.c_str(),
          errno);
    }
    ::close(fd);
  }
  return true;
}

bool TNetCopy::Impl::WriteSeedFile(const std::string& seed) {
  if (!WriteStateRel(kSeedStateFile, seed)) return false;
  NoteNewEntry(JoinRel(m_strRel, kSeedStateFile));
  return FlushFolders();
}
