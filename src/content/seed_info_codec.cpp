// Reading and writing the seed byte layout (see seed_format.h). The reader carries its
// limit: every length is checked against the bytes that remain before it is used, so a
// truncated or damaged seed is refused, never over-read.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <set>

#include "content/content_log.h"
#include "content/seed_info.h"
#include "content/seed_name.h"
#include "content/state_files.h"
#include "buffer/ring_buffer.h"
#include "runtime/console_sink.h"
#include "runtime/tee_sha1.h"

namespace {

class LeReader {
 public:
  LeReader(const uint8_t* p, size_t len) : p_(p), left_(len) {}
  size_t left() const { return left_; }

  bool U8(uint8_t* v) {
    if (left_ < 1) return false;
    *v = *p_++;
    --left_;
    return true;
  }
  bool U32(uint32_t* v) {
    uint64_t w = 0;
    if (!UN(4, &w)) return false;
    *v = static_cast<uint32_t>(w);
    return true;
  }
  bool UN(size_t width, uint64_t* v) {
    if (left_ < width) return false;
    uint64_t w = 0;
    for (size_t i = 0; i < width; ++i) w |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += width;
    left_ -= width;
    *v = w;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (left_ < n) return false;
    out->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool Raw(size_t n, const uint8_t** out) {
    if (left_ < n) return false;
    *out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  bool ShortText(std::string* out) {
    uint8_t n = 0;
    return U8(&n) && Bytes(n, out);
  }
  bool LongText(std::string* out) {
    uint32_t n = 0;
    return U32(&n) && Bytes(n, out);
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutUN(std::vector<uint8_t>* out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutShortText(std::vector<uint8_t>* out, const std::string& s) {
  const size_t n = s.size() % 256;
  out->push_back(static_cast<uint8_t>(n));
  out->insert(out->end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}
void PutLongText(std::vector<uint8_t>* out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

// One compressed entry: kind, shared prefix and suffix against the previous name, middle,
// time, length, begin block. False when the name cannot be carried (one-byte fields).
bool PutEntry(std::vector<uint8_t>* out, const std::string& prev, const std::string& name, bool is_file,
              uint64_t time, uint64_t len, uint32_t begin) {
  const size_t p = prev.size();
  const size_t c = name.size();
  size_t prefix = 0;
  while (prefix < p && prefix < c && prefix < 255 && prev[prefix] == name[prefix]) ++prefix;
  size_t suffix = 0;
  if (p != 0) {
    // The first byte of a name never belongs to the suffix, and prefix and suffix never
    // overlap, so "\a\ab" followed by "\ab" survives a round trip.
    while (suffix < 255 && prefix + suffix < c && suffix + 1 < p && suffix + 1 < c &&
           prev[p - 1 - suffix] == name[c - 1 - suffix]) {
      ++suffix;
    }
  }
  const size_t middle = c - prefix - suffix;
  if (middle > 255) return false;
  uint8_t kind = 0;
  size_t len_width = 1;
  size_t begin_width = 1;
  if (is_file) {
    const unsigned lc = seed_format::LenWidthCode(len);
    const unsigned bc = seed_format::BeginWidthCode(begin);
    kind = static_cast<uint8_t>(seed_format::kKindFile | (lc << seed_format::kLenWidthShift) |
                                (bc << seed_format::kBeginWidthShift));
    len_width = seed_format::WidthBytes(lc);
    begin_width = seed_format::WidthBytes(bc);
  } else {
    time = len = begin = 0;
  }
  out->push_back(kind);
  out->push_back(static_cast<uint8_t>(prefix));
  out->push_back(static_cast<uint8_t>(suffix));
  out->push_back(static_cast<uint8_t>(middle));
  out->insert(out->end(), name.begin() + static_cast<std::ptrdiff_t>(prefix),
              name.begin() + static_cast<std::ptrdiff_t>(prefix + middle));
  PutUN(out, time, 8);
  PutUN(out, len, len_width);
  PutUN(out, begin, begin_width);
  return true;
}

}  // namespace

int CSeedInfo::ParseSeed(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || len < seed_format::kMinSeedLen || len > UINT32_MAX) return -1;
  Clear();
  m_nTotalSize = 0;
  m_nBlockCount = 0;
  m_nSeedLen = 0;

  Sha1Digest computed{};
  const size_t hashed = len - seed_format::kUnhashedTail;
  tee_sha1(bytes, hashed, computed.data());
  TEE_CONSOLE("ParseSeed:%s:Len%d\n", HashHex(computed.data()).c_str(), static_cast<int>(hashed));
  if (std::memcmp(computed.data(), bytes + len - seed_format::kHashLen, seed_format::kHashLen) != 0) {
    TEE_CONSOLE("ParseSeed:Invalid Seed File Seed Hash Mismatch!:%s-%s\n", HashHex(computed.data()).c_str(),
                 HashHex(bytes + len - seed_format::kHashLen).c_str());
    return -1;
  }
  m_SeedHash = computed;

  LeReader in(bytes, len);
  uint32_t declared_blocks = 0;
  bool ok = in.U32(&m_nHeadWord) && in.U32(&declared_blocks) && in.U32(&m_nGameId) && in.U32(&m_nBlockSize) &&
            in.U32(&m_nEntryCount) && in.ShortText(&m_strGameName) && in.ShortText(&m_strNote) &&
            in.ShortText(&m_strExeName) && in.ShortText(&m_strExeModule) && in.ShortText(&m_strExeParam) &&
            in.LongText(&m_strExtra1) && in.LongText(&m_strExtra2) && in.LongText(&m_strExtra3) &&
            in.LongText(&m_strExtra4) && in.LongText(&m_strExtra5);
  if (!ok) {
    Clear();
    return -1;
  }

  // Block sizes are counted in KB: below 1 KiB a block of size 0 gives files no block at
  // all (a game with a missing file would pass as complete) and sizes 1 and 2 give every
  // file a block that can never verify.
  if (m_nBlockSize < seed_format::kMinBlockSize) {
    ContentLog(kLogErr, "[ParseSeed]", "block size %u refused\n", m_nBlockSize);
    Clear();
    return -1;
  }

  std::string prev;
  bool add_separator = false;
  // Shared prefixes and suffixes let every entry rebuild a long name from a few bytes;
  // the names a seed may rebuild are bounded by its own length, and no name may repeat.
  const uint64_t name_budget = static_cast<uint64_t>(len) * seed_format::kNameBudgetFactor +
                               seed_format::kNameBudgetSlack;
  uint64_t name_bytes = 0;
  std::set<std::string> seen;
  for (uint32_t e = 0; e < m_nEntryCount; ++e) {
    uint8_t kind = 0, prefix8 = 0, suffix8 = 0, middle_len = 0;
    const uint8_t* middle = nullptr;
    if (!in.U8(&kind) || !in.U8(&prefix8) || !in.U8(&suffix8) || !in.U8(&middle_len) ||
        !in.Raw(middle_len, &middle)) {
      Clear();
      return -1;
    }
    size_t prefix = prefix8;
    const size_t suffix = suffix8;
    if (e == 0) {
      if (middle_len == 0 || (middle[0] != '\\' && middle[0] != '/')) {
        prev = "\\";
        ++prefix;
        add_separator = true;
      }
    } else if (add_separator) {
      ++prefix;
    }
    const size_t name_len = prefix + middle_len + suffix;
    if (prefix > prev.size() || suffix > prev.size() || name_len > seed_format::kMaxNameLen ||
        (name_bytes += name_len) > name_budget) {
      ContentLog(kLogErr, "[ParseSeed]", "entry %u: name too long or names beyond the seed's budget\n", e);
      Clear();
      return -1;
    }
    std::string name = prev.substr(0, prefix);
    name.append(reinterpret_cast<const char*>(middle), middle_len);
    name.append(prev, prev.size() - suffix, suffix);
    if (middle_len > 200) {
      ContentLog(kLogWarning, "[ParseSeed]", "n8Tmp len is %u----File Name:%s!!!!\n", middle_len, name.c_str());
    }
    uint64_t time = 0, file_len = 0, begin = 0;
    if (!in.UN(8, &time) || !in.UN(seed_format::WidthBytes(kind >> seed_format::kLenWidthShift), &file_len) ||
        !in.UN(seed_format::WidthBytes(kind >> seed_format::kBeginWidthShift), &begin)) {
      Clear();
      return -1;
    }
    // Names come from other peers: refuse anything that could reach outside the game
    // directory or touch the game's state files, names matching one another as the
    // directory comparison matches them, and begin blocks that do not fit a block index.
    if (!IsSafeSeedName(name) || NamesStateFile(name) || begin > UINT32_MAX || !seen.insert(NameKey(name)).second) {
      ContentLog(kLogErr, "[ParseSeed]", "refused entry name or begin block:%s\n", name.c_str());
      Clear();
      return -1;
    }
    prev = name;
    if ((kind & seed_format::kKindFile) == 0) {
      m_vecDir.push_back(std::move(name));
      continue;
    }
    auto entry = std::make_unique<CBtFileInfo>(std::move(name), file_len, time, static_cast<uint32_t>(begin),
                                               m_nBlockSize);
    if (file_len == 0) {
      m_vecEmptyFile.push_back(std::move(entry));
      continue;
    }
    if (entry->m_nBlkCount == 0) {
      // Bytes with no block to carry them could never be fetched or checked.
      Clear();
      return -1;
    }
    auto& slot = m_mapBlkFile[static_cast<uint32_t>(begin)];
    if (slot) {
      // Two files cannot start at one block; keeping either would hide the other.
      ContentLog(kLogErr, "[ParseSeed]", "two files begin at block %u\n", static_cast<unsigned>(begin));
      Clear();
      return -1;
    }
    m_nTotalSize += file_len;
    slot = std::move(entry);
  }

  if (!in.U32(&m_nBlockCount) ||
      static_cast<uint64_t>(in.left()) != static_cast<uint64_t>(m_nBlockCount) * 20u + 24u) {
    TEE_CONSOLE("SeedBuffer LenError\n");
    Clear();
    m_nBlockCount = 0;
    return -1;
  }
  m_vecBlkHash.resize(m_nBlockCount);
  for (auto& h : m_vecBlkHash) {
    const uint8_t* raw = nullptr;
    in.Raw(20, &raw);
    std::memcpy(h.data(), raw, 20);
  }
  in.U32(&m_nTailWord);
  const uint8_t* stored = nullptr;
  if (in.left() != seed_format::kHashLen || !in.Raw(seed_format::kHashLen, &stored)) {
    ContentLog(kLogErr, "[ParseSeed]", "Seed's Left SHA Len error\n");
    Clear();
    return -1;
  }
  std::memcpy(m_SeedHash.data(), stored, seed_format::kHashLen);
  if (!FilesFitBlocks()) {
    Clear();
    return -1;
  }
  TEE_CONSOLE("Game Id:%u BlkSize:%u BlkCount:%u\n", m_nGameId, m_nBlockSize, m_nBlockCount);
  m_nSeedLen = static_cast<uint32_t>(len);
  return 0;
}

bool CSeedInfo::FilesFitBlocks() const {
  // Every block of every file must be a block the seed carries a hash for, and no block may
  // belong to two files. A seed written by GenSeed always satisfies this; one that does not
  // would have readers size their work by blocks that can never verify (a single entry can
  // claim four billion of them). Nor may a last block be longer than a 32-bit block length
  // says: the bytes past the wrap would be neither hashed nor copied.
  uint64_t next_free = 0;
  for (const auto& [begin, f] : m_mapBlkFile) {
    const uint64_t end = static_cast<uint64_t>(begin) + f->m_nBlkCount;
    if (begin < next_free || end > m_nBlockCount ||
        CBtFileInfo::LastBlockLen(f->m_nFileLen, m_nBlockSize) > UINT32_MAX) {
      ContentLog(kLogErr, "[ParseSeed]", "file %s claims blocks %u..%" PRIu64 " of %u\n", f->m_strName.c_str(),
                 static_cast<unsigned>(begin), end, m_nBlockCount);
      return false;
    }
    next_free = end;
  }
  return true;
}

int CSeedInfo::ParseSeed(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes, seed_format::kMaxSeedFileLen)) return -1;
  return ParseSeed(bytes.data(), bytes.size());
}

int CSeedInfo::WriteEntries(std::vector<uint8_t>* out) const {
  std::string prev;
  for (const auto& dir : m_vecDir) {
    if (dir.empty()) {
      ContentLog(kLogErr, "CSeedInfo", "strName.size() error\n");
      return -1;
    }
    if (!PutEntry(out, prev, dir, false, 0, 0, 0)) return -1;
    prev = dir;
  }
  // Files in ascending begin block; a zero-length file sits before the file that starts
  // at the block it was met at, which is where the directory walk found it.
  auto empty = m_vecEmptyFile.begin();
  auto put_file = [&](const CBtFileInfo& f) {
    if (f.m_strName.empty()) {
      ContentLog(kLogErr, "CSeedInfo", "strName.size()==0 ||pFile == NULL\n");
      return false;
    }
    if (!PutEntry(out, prev, f.m_strName, true, f.m_nLastWriteTime, f.m_nFileLen, f.m_nBeginBlk)) return false;
    prev = f.m_strName;
    return true;
  };
  for (const auto& [begin, f] : m_mapBlkFile) {
    for (; empty != m_vecEmptyFile.end() && (*empty)->m_nBeginBlk <= begin; ++empty) {
      if (!put_file(**empty)) return -1;
    }
    if (!put_file(*f)) return -1;
  }
  for (; empty != m_vecEmptyFile.end(); ++empty) {
    if (!put_file(**empty)) return -1;
  }
  return 0;
}

int CSeedInfo::GenSeed(std::vector<uint8_t>* out, bool compute_hash) {
  if (out == nullptr) return -1;
  if (m_vecBlkHash.size() != m_nBlockCount) {
    ContentLog(kLogErr, "CSeedInfo", "GenSeed BlockCount error %d:%d\n", static_cast<int>(m_vecBlkHash.size()),
               static_cast<int>(m_nBlockCount));
    return -1;
  }
  if (m_nBlockSize == 0) return -1;
  out->clear();
  out->reserve(256 + m_vecBlkHash.size() * 20 + (m_mapBlkFile.size() + m_vecDir.size()) * 40);
  PutU32(out, m_nHeadWord);
  PutU32(out, m_nBlockCount);
  PutU32(out, m_nGameId);
  PutU32(out, m_nBlockSize);
  m_nEntryCount = static_cast<uint32_t>(m_mapBlkFile.size() + m_vecEmptyFile.size() + m_vecDir.size());
  PutU32(out, m_nEntryCount);
  PutShortText(out, m_strGameName);
  PutShortText(out, m_strNote);
  PutShortText(out, m_strExeName);
  PutShortText(out, m_strExeModule);
  PutShortText(out, m_strExeParam);
  PutLongText(out, m_strExtra1);
  PutLongText(out, m_strExtra2);
  PutLongText(out, m_strExtra3);
  PutLongText(out, m_strExtra4);
  PutLongText(out, m_strExtra5);
  if (WriteEntries(out) != 0) {
    out->clear();
    return -1;
  }
  PutU32(out, m_nBlockCount);
  for (const auto& h : m_vecBlkHash) out->insert(out->end(), h.begin(), h.end());
  PutU32(out, m_nTailWord);
  if (compute_hash) {
    const size_t hashed = out->size() - 4;
    if (!tee_sha1(out->data(), hashed, m_SeedHash.data())) {
      ContentLog(kLogErr, "CSeedInfo", "GentSeed's SHA hash error\n");
      out->clear();
      return -1;
    }
    TEE_CONSOLE("GenSeed:%s:Len%d\n", HashHex(m_SeedHash.data()).c_str(), static_cast<int>(hashed));
  }
  out->insert(out->end(), m_SeedHash.begin(), m_SeedHash.end());
  m_nSeedLen = static_cast<uint32_t>(out->size());
  return 0;
}

int CSeedInfo::ParseSeed(RingBuffer& buffer, bool verify) {
  (void)verify;  // a seed is never taken unverified
  const int rc = ParseSeed(buffer.Data(), buffer.Length());
  buffer.Drain(buffer.Length());
  return rc;
}

int CSeedInfo::GenSeed(RingBuffer& buffer, bool compute_hash) {
  std::vector<uint8_t> bytes;
  if (GenSeed(&bytes, compute_hash) != 0) return -1;
  return buffer.Add(bytes.data(), static_cast<uint32_t>(bytes.size())) == 0 ? 0 : -1;
}
