// The human-readable listing of a seed (`tovrek seed-info`, the debug shell).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "content/seed_info.h"
#include "content/seed_name.h"
#include "runtime/console_sink.h"

namespace {

// The format attribute lets the compiler check each call's arguments against fmt.
void Append(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // vsnprintf consumes ap, so the copy is kept for a second formatting pass.
  va_copy(copy, ap);
  // n is the full length without the terminator, e.g. 600 for a 600-character result: that
  // overflows the 512-byte buffer, so a 601-byte string is formatted and trimmed back to 600. A
  // negative n appends nothing.
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, copy);
    big.resize(static_cast<size_t>(n));
    out->append(big);
  }
  va_end(copy);
}

const std::string kRule(49, '-');

}  // namespace

// Prints the header, a rule, the directories, one line per file (empty files first, then by begin
// block), and the header again, this time showing the stored hash count beside m_nBlockCount.
std::string CSeedInfo::DumpText(bool with_hashes) const {
  std::string out;
  const std::string hash = HashHex(m_SeedHash.data());
  auto header = [&](bool with_stored) {
    Append(&out, "Game ID:%u\n", m_nGameId);
    Append(&out, "Game Name:%s\n", m_strGameName.c_str());
    Append(&out, "Game ExeModule:%s\n", m_strExeModule.c_str());
    Append(&out, "Game ExeName:%s\n", m_strExeName.c_str());
    Append(&out, "Game ExeParam:%s\n", m_strExeParam.c_str());
    Append(&out, "Game Blk Size:%uKB\n", m_nBlockSize / 1024);
    if (with_stored) {
      Append(&out, "Game Blk Num:%u:%u\n", m_nBlockCount, static_cast<unsigned>(m_vecBlkHash.size()));
    } else {
      Append(&out, "Game Blk Num:%u\n", m_nBlockCount);
    }
    Append(&out, "Seed Hash:%s\n", hash.c_str());
  };
  header(false);
  out += kRule + "\n";
  for (const auto& dir : m_vecDir) Append(&out, "Dir:%s\n", dir.c_str());
  auto file_line = [&](const CBtFileInfo& f) {
    Append(&out, "\n%4s:%-20s Len:%" PRIu64 " [%u] LastTime:%s", f.IsFile() ? "FILE" : "DIR ", f.m_strName.c_str(),
           f.m_nFileLen, f.m_nBlkCount, f.FormatLastWriteTime().c_str());
    if (!with_hashes) return;
    out += "\n";
    for (uint32_t i = 0; i < f.m_nBlkCount; ++i) {
      const uint64_t blk = static_cast<uint64_t>(f.m_nBeginBlk) + i;
      // A block past the stored hashes prints ERROR instead of reading out of range.
      const std::string h = blk < m_vecBlkHash.size() ? HashHex(m_vecBlkHash[blk].data()) : "ERROR";
      Append(&out, "[%05u|%04u]%s->", static_cast<unsigned>(blk), i, h.c_str());
      // Breaks after i = 2, 4, 6…, so the first line holds three entries and later ones two.
      if (i != 0 && i % 2 == 0) out += "\n";
    }
  };
  for (const auto& f : m_vecEmptyFile) file_line(*f);
  for (const auto& [begin, f] : m_mapBlkFile) file_line(*f);
  out += "\n" + kRule + "\n";
  header(true);
  return out;
}

void CSeedInfo::Dump(bool with_hashes) const {
  const std::string text = DumpText(with_hashes);
  tovrek::ConsoleWrite(tovrek::ConsoleStream::kOut, text);
}
