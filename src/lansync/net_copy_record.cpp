// TNetCopy: the record of the last copy (lansync/copy_record.h). Loaded before the folder
// changes, used by the comparison to take the block hashes of files nobody touched since
// from the seed they were copied from, and written after a copy succeeded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lansync/net_copy_impl.h"
#include "runtime/tee_file.h"
#include "runtime/tee_safe_path.h"

namespace {

// A seed of a large game is a few MiB; the record 40 bytes a file.
constexpr uint64_t kMaxStateRead = seed_format::kMaxSeedFileLen;

std::string Join(const std::string& base, const std::string& rel) {
  return base.empty() ? rel : base + "/" + rel;
}

}  // namespace

bool TNetCopy::Impl::ReadStateRel(const char* name, std::string* out) const {
  const int fd = tee_safe_open(m_strRoot.c_str(), Join(m_strRel, name).c_str(), 0);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxStateRead;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < out->size()) {
      const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

void TNetCopy::Impl::LoadLastCopy() {
  m_LastFiles.clear();
  if (m_bFullCheck) return;
  std::string seedBytes, recordBytes;
  if (!ReadStateRel(kSeedStateFile, &seedBytes) || !ReadStateRel(kCopyRecordFile, &recordBytes)) return;
  SeedPtr seed = CSeedInfo::Create();
  TCopyRecord record;
  if (seed->ParseSeed(reinterpret_cast<const uint8_t*>(seedBytes.data()), seedBytes.size()) != 0 ||
      !seed->GetSeedHash() ||
      !TCopyRecord::Decode(reinterpret_cast<const uint8_t*>(recordBytes.data()), recordBytes.size(), &record) ||
      record.seedHash != seed->SeedHash() || record.files.size() != seed->Files().size()) {
    Log("TNetCopy-[LoadLastCopy]no usable record of the last copy\n");
    return;
  }
  size_t i = 0;
  for (const auto& [begin, f] : seed->Files()) {
    const std::string& name = f->GetName();
    m_LastFiles[name.substr(!name.empty() && name[0] == '\\' ? 1 : 0)] = {f.get(), record.files[i++]};
  }
  m_pLastSeed = seed;
}

bool TNetCopy::Impl::TrustLastCopy(const TCopyItem& item, uint32_t comparable) {
  const auto it = m_LastFiles.find(item.name);
  if (it == m_LastFiles.end() || m_pLastSeed->GetBlockSize() != m_nBlockSize) return false;
  const CBtFileInfo& old = *it->second.file;
  struct stat st {};
  if (tee_safe_lstat(m_strRoot.c_str(), RelOf(item.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      StampOf(st) != it->second.stamp || static_cast<uint64_t>(st.st_size) != old.GetFileLen()) {
    return false;
  }
  // The file still holds the old seed's blocks; a block of the new seed over the same
  // bytes (same start, same length) has the old block's hash.
  if (comparable > old.GetBlkCount()) return false;
  for (uint32_t k = 0; k < comparable; ++k) {
    if (m_pLastSeed->GetBlockLen(old.GetBeginBlk() + k) != m_pSeed->GetBlockLen(item.begin + k)) return false;
  }
  for (uint32_t k = 0; k < comparable; ++k) {
    m_LocalHash[item.begin + k] = m_pLastSeed->BlockHashes()[old.GetBeginBlk() + k];
    m_LocalHashSet[item.begin + k] = 1;
  }
  return true;
}

void TNetCopy::Impl::SaveCopyRecord() {
  TCopyRecord record;
  record.seedHash = m_pSeed->SeedHash();
  for (const auto& [begin, f] : m_pSeed->Files()) {
    const std::string& name = f->GetName();
    struct stat st {};
    if (tee_safe_lstat(m_strRoot.c_str(), RelOf(name.substr(!name.empty() && name[0] == '\\' ? 1 : 0)).c_str(),
                       &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      return;  // no record: the next copy reads what it compares
    }
    record.files.push_back(StampOf(st));
  }
  WriteStateRel(kCopyRecordFile, record.Encode());
}

bool TNetCopy::Impl::WriteStateRel(const char* name, const std::string& bytes) {
  const std::string tmpRel = Join(m_strRel, std::string(name) + ".tmp");
  const int fd = tee_safe_open(m_strRoot.c_str(), tmpRel.c_str(), TEE_FILE_READ_WRITE | TEE_FILE_CREATE | TEE_FILE_TRUNCATE);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!ok || tee_safe_rename(m_strRoot.c_str(), tmpRel.c_str(), Join(m_strRel, name).c_str()) != 0) {
    tee_safe_unlink(m_strRoot.c_str(), tmpRel.c_str());
    return false;
  }
  return true;
}
