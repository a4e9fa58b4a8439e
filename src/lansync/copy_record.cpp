/*
 * Encodes a TCopyRecord as a flat little-endian byte string and decodes it back. The layout is an
 * 8-byte magic, the 20-byte seed hash, a 32-bit file count, then five 64-bit fields per stamp.
 */
#include "lansync/copy_record.h"

#include <cstring>

namespace {

constexpr char kMagic[8] = {'T', 'O', 'V', 'C', 'O', 'P', 'Y', '1'};
// Header length: 8 magic + 20 hash + 4 count = 32 bytes.
constexpr size_t kHeadLen = sizeof kMagic + 20 + 4;
constexpr size_t kStampLen = 5 * 8;

// Lowest byte first; Get64 reads the same order back.
void Put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Nanoseconds since the epoch; for example, 2 s plus 5 ns gives 2000000005.
uint64_t Ns(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), Ns(st.st_mtim), Ns(st.st_ctim), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev)};
}

std::string TCopyRecord::Encode() const {
  std::string out(kMagic, sizeof kMagic);
  out.append(reinterpret_cast<const char*>(seedHash.data()), seedHash.size());
  const uint32_t n = static_cast<uint32_t>(files.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  for (const FileStamp& f : files) {
    for (uint64_t v : {f.size, f.mtime_ns, f.ctime_ns, f.ino, f.dev}) Put64(&out, v);
  }
  return out;
}

bool TCopyRecord::Decode(const uint8_t* data, size_t len, TCopyRecord* out) {
  if (len < kHeadLen || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  const uint8_t* p = data + sizeof kMagic + 20;
  const uint32_t n = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  // The count must account for every byte: a torn or padded file is no record.
  if ((len - kHeadLen) % kStampLen != 0 || (len - kHeadLen) / kStampLen != n) return false;
  // For example, len 112 gives (112-32)/40 = 2 stamps, so n must be 2. The record is built in r
  // first, so *out changes only on success.
  TCopyRecord r;
  std::memcpy(r.seedHash.data(), data + sizeof kMagic, 20);
  r.files.resize(n);
  p = data + kHeadLen;
  for (FileStamp& f : r.files) {
    f = {Get64(p), Get64(p + 8), Get64(p + 16), Get64(p + 24), Get64(p + 32)};
    p += kStampLen;
  }
  *out = std::move(r);
  return true;
}
