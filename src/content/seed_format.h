#pragma once
// Byte layout of a seed and the names of the state files of a game directory. Seeds are
// little-endian; see seed_info_codec.cpp for the reader and writer that use these.

#include <array>
#include <cstddef>
#include <cstdint>

using Sha1Digest = std::array<uint8_t, 20>;

namespace seed_format {

constexpr size_t kHashLen = 20;
// Header words: head word, block count, game id, block size, entry count.
constexpr size_t kHeaderWords = 5;
// Block count word + tail word + seed hash; a seed can never be shorter.
constexpr size_t kTrailerFixed = 4 + 4 + kHashLen;
constexpr size_t kMinSeedLen = 24;
// The seed hash covers every byte before the tail word.
constexpr size_t kUnhashedTail = 4 + kHashLen;

// Blocks are counted in KB everywhere; a smaller block makes a seed whose blocks never
// verify (sizes 1 and 2) or whose files own no block at all (size 0).
constexpr uint32_t kMinBlockSize = 1024;
// Names are carried in one-byte length fields.
constexpr size_t kMaxNameLen = 255;
// The rebuilt names of a seed may not take more than this many bytes per seed byte (plus
// kNameBudgetSlack): shared prefixes and suffixes let a small seed describe huge names.
constexpr uint64_t kNameBudgetFactor = 4;
constexpr uint64_t kNameBudgetSlack = 1u << 20;
// Largest seed file read from disk, as large as the biggest packet that can carry a seed.
constexpr uint64_t kMaxSeedFileLen = 64u << 20;

// Kind byte of an entry.
constexpr uint8_t kKindFile = 0x80;
constexpr int kLenWidthShift = 3;    // bits 3-4
constexpr int kBeginWidthShift = 5;  // bits 5-6

constexpr size_t WidthBytes(unsigned code) { return size_t{1} << (code & 3u); }

// Width code the writer picks for a file length.
constexpr unsigned LenWidthCode(uint64_t v) {
  return v < 255u ? 0u : v < 65535u ? 1u : v < 4294967295u ? 2u : 3u;
}
// Width code the writer picks for a begin block (never 8 bytes).
constexpr unsigned BeginWidthCode(uint32_t v) { return v < 255u ? 0u : v < 65535u ? 1u : 2u; }

constexpr uint8_t kDirFlag = 0;
constexpr int8_t kFileFlag = static_cast<int8_t>(-128);  // 0x80

}  // namespace seed_format

// State files kept in the root of every game directory.
constexpr char kSeedStateFile[] = ".tovrek_seed_info";
constexpr char kBitmapStateFile[] = ".tovrek_bitmap_info";
