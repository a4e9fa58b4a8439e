// Differences between two versions of one game, and the block lists and bitmap that let a
// download move from the older to the newer seed without fetching unchanged blocks.
#include <cstring>
#include <new>

#include "content/content_log.h"
#include "runtime/console_sink.h"
#include "content/game_bit_map.h"
#include "content/seed_info.h"
#include "content/seed_name.h"

namespace {

// Compares block blk_a of one seed with block blk_b of another by their 20-byte hashes; the blocks
// count as equal only when both hashes can be read and match byte for byte.
bool SameBlockHash(const CSeedInfo& a, uint32_t blk_a, const CSeedInfo& b, uint32_t blk_b) {
  uint8_t ha[20], hb[20];
  // A hash that cannot be read is treated as different, so the block is fetched again.
  if (a.GetBlkHash(blk_a, ha) != 0 || b.GetBlkHash(blk_b, hb) != 0) return false;
  return std::memcmp(ha, hb, 20) == 0;
}

}  // namespace

// Matches this seed's files to newer's by lower-cased name. A file missing from newer puts its old
// begin block in removed, and a file only in newer puts its new begin block in added. For a name
// in both, each differing block is listed in changed under the new begin block. Only files in
// m_mapBlkFile take part, so empty files and directories are never compared.
int CSeedInfo::CompareSeed(const CSeedInfo& newer, std::set<uint32_t>* added, std::set<uint32_t>* removed,
                           std::map<uint32_t, std::vector<uint32_t>>* changed) const {
  if (added == nullptr || removed == nullptr || changed == nullptr) return -1;
  if (m_nGameId != newer.m_nGameId) {
    ContentLog(kLogErr, "CSeedInfo", "NOT same Game!:%u-%u\n", m_nGameId, newer.m_nGameId);
    return -1;
  }
  if (m_nBlockSize != newer.m_nBlockSize) {
    ContentLog(kLogErr, "CSeedInfo", "NOT same blk Size Seed!%u-%u\n", m_nBlockSize, newer.m_nBlockSize);
    return -1;
  }
  // If two names lower-case alike, the one later in begin-block order keeps the slot.
  std::map<std::string, const CBtFileInfo*> old_names;
  std::map<std::string, const CBtFileInfo*> new_names;
  for (const auto& [begin, f] : m_mapBlkFile) old_names[LowerName(f->m_strName)] = f.get();
  for (const auto& [begin, g] : newer.m_mapBlkFile) new_names[LowerName(g->m_strName)] = g.get();

  for (const auto& [begin, f] : m_mapBlkFile) {
    auto it = new_names.find(LowerName(f->m_strName));
    if (it == new_names.end()) {
      removed->insert(f->m_nBeginBlk);
      continue;
    }
    const CBtFileInfo* g = it->second;
    const uint32_t n = std::min(f->m_nBlkCount, g->m_nBlkCount);
    const uint32_t x = std::max(f->m_nBlkCount, g->m_nBlkCount);
    for (uint32_t i = 0; i < n; ++i) {
      if (!SameBlockHash(*this, f->m_nBeginBlk + i, newer, g->m_nBeginBlk + i)) {
        (*changed)[g->m_nBeginBlk].push_back(g->m_nBeginBlk + i);
      }
    }
    // Blocks past the old end have nothing to compare against, so all are listed. With 3 old and 5
    // new blocks, begin+3 and begin+4 are always listed; a file that shrank lists nothing for the
    // blocks it dropped.
    if (f->m_nBlkCount < g->m_nBlkCount) {
      for (uint32_t i = n; i < x; ++i) (*changed)[g->m_nBeginBlk].push_back(g->m_nBeginBlk + i);
    }
  }
  for (const auto& [name, g] : new_names) {
    if (old_names.find(name) == old_names.end()) added->insert(g->m_nBeginBlk);
  }
  return 0;
}

// Flattens CompareSeed results, with this seed as the newer one, into block indices: every block
// of each added file, then each changed list as given. Begin blocks with no file in this seed are
// logged and skipped.
int CSeedInfo::GenEmptyBlk(const std::set<uint32_t>& added, const std::map<uint32_t, std::vector<uint32_t>>& changed,
                           std::vector<uint32_t>* out) const {
  if (out == nullptr) return -1;
  for (uint32_t begin : added) {
    const CBtFileInfo* f = GetBtFileByBegin(begin);
    if (f == nullptr) {
      ContentLog(kLogErr, "CSeedInfo", "GenEmptyBlk no this file!:BeginBlk:%u\n", begin);
      continue;
    }
    for (uint32_t i = 0; i < f->m_nBlkCount; ++i) {
      // Summed in 64 bits so begin plus offset cannot wrap; indices at or past m_nBlockCount are
      // dropped.
      const uint64_t blk = static_cast<uint64_t>(begin) + i;
      if (blk >= m_nBlockCount) {
        TEE_CONSOLE("error block\n");
        continue;
      }
      out->push_back(static_cast<uint32_t>(blk));
    }
  }
  for (const auto& [begin, blocks] : changed) {
    if (GetBtFileByBegin(begin) == nullptr) {
      ContentLog(kLogErr, "CSeedInfo", "GenEmptyBlk no this file!:BeginBlk:%u\n", begin);
      continue;
    }
    out->insert(out->end(), blocks.begin(), blocks.end());
  }
  return 0;
}

// Sets the map up through ParseBuffer over all m_nBlockCount blocks with no source bytes, then
// clears each listed block; nullptr if allocation or setup fails.
std::unique_ptr<CGameBitMap> CSeedInfo::GenBitMap(const std::vector<uint32_t>& missing) const {
  std::unique_ptr<CGameBitMap> map(new (std::nothrow) CGameBitMap());
  if (!map || map->ParseBuffer(m_nBlockCount, nullptr, 0, true) != 0) return nullptr;
  for (uint32_t blk : missing) map->ClearBit(blk);
  return map;
}
