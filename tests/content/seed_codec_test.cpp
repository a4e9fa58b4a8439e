#include <gtest/gtest.h>

#include <set>

#include "content/game_bit_map.h"
#include "content/seed_info.h"
#include "seed_test_util.h"

namespace tovrek::test {
namespace {

constexpr uint32_t kB = 3072;  // B/3 = 1024
constexpr uint64_t kGiB4 = 4ull << 30;
// First entry of a MakeSeed seed: 20 header bytes, "Sample" and four empty short texts,
// five empty long texts.
constexpr size_t kE = 20 + 7 + 4 + 20;

void ExpectSameSeed(const CSeedInfo& a, const CSeedInfo& b) {
  EXPECT_EQ(a.Dirs(), b.Dirs());
  ASSERT_EQ(a.Files().size(), b.Files().size());
  for (auto ia = a.Files().begin(), ib = b.Files().begin(); ia != a.Files().end(); ++ia, ++ib) {
    EXPECT_EQ(ia->first, ib->first);
    EXPECT_EQ(ia->second->m_strName, ib->second->m_strName);
    EXPECT_EQ(ia->second->m_nFileLen, ib->second->m_nFileLen);
    EXPECT_EQ(ia->second->m_nLastWriteTime, ib->second->m_nLastWriteTime);
    EXPECT_EQ(ia->second->m_nBlkCount, ib->second->m_nBlkCount);
  }
  ASSERT_EQ(a.EmptyFiles().size(), b.EmptyFiles().size());
  for (size_t i = 0; i < a.EmptyFiles().size(); ++i) {
    EXPECT_EQ(a.EmptyFiles()[i]->m_strName, b.EmptyFiles()[i]->m_strName);
  }
  EXPECT_EQ(a.BlockHashes(), b.BlockHashes());
  EXPECT_EQ(a.GetBlockCount(), b.GetBlockCount());
  EXPECT_EQ(a.GetTotalSize(), b.GetTotalSize());
  EXPECT_EQ(a.SeedHash(), b.SeedHash());
}

// The same game whatever the bytes: everything but the seed hash.
void ExpectSameGame(const CSeedInfo& a, const CSeedInfo& b) {
  EXPECT_EQ(a.Dirs(), b.Dirs());
  ASSERT_EQ(a.Files().size(), b.Files().size());
  for (auto ia = a.Files().begin(), ib = b.Files().begin(); ia != a.Files().end(); ++ia, ++ib) {
    EXPECT_EQ(ia->first, ib->first);
    EXPECT_EQ(ia->second->m_strName, ib->second->m_strName);
    EXPECT_EQ(ia->second->m_nFileLen, ib->second->m_nFileLen);
    EXPECT_EQ(ia->second->m_nLastWriteTime, ib->second->m_nLastWriteTime);
  }
  ASSERT_EQ(a.EmptyFiles().size(), b.EmptyFiles().size());
  for (size_t i = 0; i < a.EmptyFiles().size(); ++i) {
    EXPECT_EQ(a.EmptyFiles()[i]->m_strName, b.EmptyFiles()[i]->m_strName);
  }
  EXPECT_EQ(a.BlockHashes(), b.BlockHashes());
  EXPECT_EQ(a.GetBlockSize(), b.GetBlockSize());
  EXPECT_EQ(a.GetGameId(), b.GetGameId());
  EXPECT_EQ(a.GetGameName(), b.GetGameName());
}

TEST(BlockRule, CountAndLastLength) {
  struct Case {
    uint64_t len;
    uint32_t block;
    uint32_t count;
    uint32_t last_len;
  } cases[] = {
      {0, kB, 0, 0},
      {100, kB, 1, 100},                  // shorter than one block
      {2 * kB, kB, 2, kB},                // exact multiple
      {2 * kB + 1023, kB, 2, kB + 1023},  // tail B/3 - 1 merges into the last block
      {2 * kB + 1024, kB, 3, 1024},       // tail of exactly B/3 gets its own block
      {kGiB4 + 100, 1048576, 4096, 1048576 + 100},
      {5 * kGiB4 + 7 * 1048576ull, 1048576, 5 * 4096 + 7, 1048576},
  };
  for (const auto& c : cases) {
    CBtFileInfo f("\\f", c.len, 0, 0, c.block);
    EXPECT_EQ(f.m_nBlkCount, c.count) << c.len;
    if (c.count) {
      EXPECT_EQ(f.GetBlockLen(c.count - 1, c.block), c.last_len) << c.len;
    }
    EXPECT_EQ(CBtFileInfo::LastBlockLen(c.len, c.block), c.last_len) << c.len;
    EXPECT_EQ(f.GetBlockLen(c.count, c.block), 0u) << "beyond the last block";
  }
}

TEST(SeedCodec, RoundTripsLayouts) {
  const std::string long_name = "\\deep\\" + std::string(240, 'x');
  const std::vector<std::vector<FileSpec>> layouts = {
      {},
      {{"\\empty.dll", 0}},
      {{"\\a\\ab", 10}, {"\\ab", 20}, {"\\a\\b\\c\\d\\e\\f\\g.dat", 2 * kB + 1023}},
      {{"\\zero", 0}, {"\\tail_b3", 2 * kB + 1024}, {"\\tail_b3_minus_1", 2 * kB + 1023}, {"\\last_empty", 0}},
      {{"\\data\\level1.pak", 5 * kB}, {"\\data\\level2.pak", 7}, {"\\data\\level12.pak", 3 * kB}},
      {{long_name, 1}, {"\\big.pak", kGiB4 + 100}},
  };
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(i);
    SeedPtr seed = MakeSeed(i == 5 ? 1048576 : kB, {"\\a", "\\a\\b", "\\deep"}, layouts[i]);
    std::vector<uint8_t> bytes = SeedBytes(*seed);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(seed->GetSeedLen(), bytes.size());

    SeedPtr back = CSeedInfo::Create();
    ASSERT_EQ(back->ParseSeed(bytes.data(), bytes.size()), 0);
    ExpectSameSeed(*seed, *back);
    EXPECT_EQ(back->GetSeedLen(), bytes.size());
    EXPECT_EQ(back->GetGameName(), "Sample");
    std::vector<uint8_t> again;
    ASSERT_EQ(back->GenSeed(&again, false), 0);
    EXPECT_EQ(again, bytes) << "writing a parsed seed gives the same bytes";
  }
}

TEST(SeedCodec, WidthCodesFollowTheValue) {
  // One file per seed; header with empty texts is 45 bytes, so the kind byte is at 45.
  struct Case {
    uint64_t len;
    uint8_t len_code;
  } cases[] = {{254, 0}, {255, 1}, {65534, 1}, {65535, 2}, {4294967294ull, 2}, {4294967295ull, 3}};
  for (const auto& c : cases) {
    SeedPtr seed = CSeedInfo::Create();
    seed->BeginBuild(1u << 30);
    seed->AddFile("\\f", c.len, 0);
    std::vector<uint8_t> bytes = SeedBytes(*seed);
    ASSERT_GT(bytes.size(), 46u);
    EXPECT_EQ((bytes[45] >> 3) & 3, c.len_code) << c.len;
    SeedPtr back = CSeedInfo::Create();
    ASSERT_EQ(back->ParseSeed(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(back->Files().begin()->second->m_nFileLen, c.len);
  }
}

TEST(SeedCodec, ReaderAcceptsEightByteBeginBlock) {
  SeedPtr seed = MakeSeed(kB, {}, {{"\\f", 10}});
  std::vector<uint8_t> bytes = SeedBytes(*seed);
  // Entry at kE: kind, prefix, suffix, m=2, "\f", time(8), len(1), begin(1). Widen the
  // begin block to 8 bytes (code 3) holding 0.
  const size_t begin_at = kE + 4 + 2 + 8 + 1;
  bytes[kE] |= 0x60;
  bytes.insert(bytes.begin() + begin_at + 1, 7, 0);
  Reseal(&bytes);
  SeedPtr back = CSeedInfo::Create();
  ASSERT_EQ(back->ParseSeed(bytes.data(), bytes.size()), 0);
  EXPECT_NE(back->GetBtFile(0), nullptr);
}

TEST(SeedCodec, NamesWithoutLeadingSeparatorGainOne) {
  SeedPtr seed = MakeSeed(kB, {"\\d"}, {{"\\d\\x", 5}});
  std::vector<uint8_t> bytes = SeedBytes(*seed);
  // First entry "\d" (m=2) becomes "d" (m=1); the second entry shares its prefix, which
  // the reader extends by the separator it adds.
  ASSERT_EQ(bytes[kE + 3], 2);
  bytes.erase(bytes.begin() + kE + 4);
  bytes[kE + 3] = 1;
  const size_t second = kE + 4 + 1 + 8 + 1 + 1;
  ASSERT_EQ(bytes[second + 1], 2);  // shared prefix "\d"
  bytes[second + 1] = 1;
  Reseal(&bytes);
  SeedPtr back = CSeedInfo::Create();
  ASSERT_EQ(back->ParseSeed(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(back->Dirs(), std::vector<std::string>{"\\d"});
  EXPECT_NE(back->GetBtFileByName("\\d\\x"), nullptr);
}

TEST(SeedCodec, TruncatedOrFlippedSeedIsRefused) {
  SeedPtr seed = MakeSeed(kB, {"\\a", "\\a\\b"}, {{"\\a\\b\\c", 5 * kB}, {"\\z", 0}, {"\\a\\d", 77}});
  const std::vector<uint8_t> good = SeedBytes(*seed);
  SeedPtr back = CSeedInfo::Create();
  for (size_t n = 0; n < good.size(); ++n) {
    // A copy of exactly n bytes, so the sanitizers see any over-read.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(back->ParseSeed(cut.data(), cut.size()), -1) << n;
  }
  const size_t tail_word = good.size() - 24;
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x5A;
    const int want = (i >= tail_word && i < tail_word + 4) ? 0 : -1;
    EXPECT_EQ(back->ParseSeed(bad.data(), bad.size()), want) << i;
  }
}

TEST(SeedCodec, ResealedDamageIsRefusedWithoutOverRead) {
  SeedPtr seed = MakeSeed(kB, {"\\a"}, {{"\\a\\c", 5 * kB}});
  const std::vector<uint8_t> good = SeedBytes(*seed);
  SeedPtr back = CSeedInfo::Create();
  // Every byte of the description set to extreme values, with a valid seed hash: lengths
  // that lie must be caught by the bounds checks, not by the hash.
  for (size_t i = 0; i + 24 < good.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F}}) {
      std::vector<uint8_t> bad = good;
      if (bad[i] == v) continue;
      bad[i] = v;
      Reseal(&bad);
      // A seed the reader takes must re-encode to the same bytes, except where the format
      // leaves the writer a choice the reader cannot see (the header's copy of the block
      // count, a directory's unused fields, a shorter shared prefix, a wider length field,
      // a name without its leading separator): then the re-encoding must describe the
      // same game and be the writer's fixed point.
      if (back->ParseSeed(bad.data(), bad.size()) != 0) continue;
      std::vector<uint8_t> again;
      ASSERT_EQ(back->GenSeed(&again, true), 0) << i;
      if (again == bad) continue;
      SeedPtr re = CSeedInfo::Create();
      ASSERT_EQ(re->ParseSeed(again.data(), again.size()), 0) << i;
      ExpectSameGame(*back, *re);
      std::vector<uint8_t> third;
      ASSERT_EQ(re->GenSeed(&third, true), 0);
      EXPECT_EQ(third, again) << "byte " << i << " set to " << int{v};
    }
  }
}

TEST(SeedCodec, FilesClaimingBlocksWithoutHashesAreRefused) {
  // \a (1 KiB, block 0) and \b (1 KiB, block 1) with 1 KiB blocks. Entry bytes: kind,
  // prefix, suffix, m, middle, time(8), len(2), begin(1); the cases edit the high byte of
  // \a's length and \b's begin block.
  const size_t a_len_hi = kE + 4 + 2 + 8 + 1;
  const size_t b_begin = a_len_hi + 2 + 4 + 1 + 8 + 2;
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    int want;
  } cases[] = {
      {"unchanged", a_len_hi, 0x04, 0},
      {"\\a grows over \\b's block", a_len_hi, 0x08, -1},
      {"\\a claims 50 blocks of 2", a_len_hi, 0xC8, -1},
      {"\\b starts at \\a's block", b_begin, 0, -1},
      {"\\b starts past the last block", b_begin, 2, -1},
  };
  SeedPtr seed = MakeSeed(1024, {}, {{"\\a", 1024}, {"\\b", 1024}});
  const std::vector<uint8_t> good = SeedBytes(*seed);
  ASSERT_EQ(good[a_len_hi], 0x04);
  ASSERT_EQ(good[b_begin], 1);
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = good;
    bytes[c.at] = c.value;
    Reseal(&bytes);
    SeedPtr back = CSeedInfo::Create();
    EXPECT_EQ(back->ParseSeed(bytes.data(), bytes.size()), c.want) << c.what;
  }
}

TEST(SeedCodec, LastBlocksLongerThanABlockLengthCanSayAreRefused) {
  // With blocks above 3 GiB a merged tail can make the last block longer than 2^32 - 1
  // bytes; its 32-bit length would wrap, and the bytes past the wrap would be neither
  // hashed nor copied while the block still verified.
  constexpr uint32_t kHuge = 0xF0000000u;  // B/3 = 0x50000000
  SeedPtr building = CSeedInfo::Create();
  building->BeginBuild(kHuge);
  EXPECT_NE(building->AddFile("\\fits", kHuge + 0x0FFFFFFFull, 1), nullptr) << "last block exactly 2^32 - 1";
  EXPECT_NE(building->AddFile("\\own", kHuge + 0x50000000ull, 1), nullptr) << "the tail is a block of its own";
  EXPECT_EQ(building->AddFile("\\wraps", kHuge + 0x10000000ull, 1), nullptr);
  EXPECT_EQ(building->AddFile("\\wraps2", 5ull * kHuge + 0x30000000ull, 1), nullptr);

  // A seed from elsewhere saying so is refused. The 8-byte length of "\a" sits after
  // kind, prefix, suffix, middle length, name and time.
  SeedPtr seed = MakeSeed(kHuge, {}, {{"\\a", kHuge + 0x0FFFFFFFull}});
  std::vector<uint8_t> bytes = SeedBytes(*seed);
  SeedPtr back = CSeedInfo::Create();
  ASSERT_EQ(back->ParseSeed(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(back->GetBlockLen(0), 0xFFFFFFFFu);
  const uint64_t wraps = kHuge + 0x30000000ull;
  for (int i = 0; i < 8; ++i) bytes[kE + 4 + 2 + 8 + i] = static_cast<uint8_t>(wraps >> (8 * i));
  Reseal(&bytes);
  EXPECT_EQ(back->ParseSeed(bytes.data(), bytes.size()), -1);
}

std::vector<uint8_t> SeedNamed(const std::string& name) {
  SeedPtr seed = MakeSeed(kB, {}, {{"\\" + std::string(name.size() - 1, 'q'), 9}});
  std::vector<uint8_t> bytes = SeedBytes(*seed);
  std::copy(name.begin(), name.end(), bytes.begin() + kE + 4);
  Reseal(&bytes);
  return bytes;
}

TEST(SeedCodec, NamesLeavingTheGameDirectoryAreRefused) {
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {"\\ok\\file.bin", 0}, {"\\..\\etc", -1},  {"\\a\\..\\..\\x", -1}, {"\\a\\\\b", -1}, {"\\a\\.\\b", -1},
      {"\\C:\\win", -1},     {"\\a\\", -1},      {"/../x", -1},          {"\\..", -1},    {"\\a/../b", -1},
      {"\\c:x", -1},         {"\\name:ok", 0},   {std::string("\\a\0b", 4), -1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = SeedNamed(c.name);
    SeedPtr back = CSeedInfo::Create();
    EXPECT_EQ(back->ParseSeed(bytes.data(), bytes.size()), c.want) << c.name;
  }
}

TEST(SeedCodec, NamesTheWriterCanCarryButReadersMustNotTake) {
  const std::string long_dir = "\\" + std::string(200, 'd');
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<FileSpec> files;
    int want;
  } cases[] = {
      {"plain", {"\\d"}, {{"\\d\\f", 5}, {"\\x.tovrek_seed_info", 3}}, 0},
      {"seed state file", {}, {{"\\.tovrek_seed_info", 5}}, -1},
      {"state file in capitals with a suffix", {}, {{"\\.TOVREK_SEED_INFO.tmp", 5}}, -1},
      {"bitmap state file, empty", {}, {{"\\.Tovrek_Bitmap_Info", 0}}, -1},
      {"state file deeper down", {"\\d"}, {{"\\d\\.tovrek_bitmap_info.tmp.Ab12Cd", 5}}, -1},
      {"folder named like a state file", {"\\.tovrek_bitmap_info"}, {}, -1},
      {"folder on the way", {}, {{"\\.tovrek_seed_info\\x", 5}}, -1},
      {"two files differing in case", {}, {{"\\a", 5}, {"\\A", 5}}, -1},
      {"file and folder of one name", {"\\X"}, {{"\\x", 5}}, -1},
      {"two folders", {"\\d", "\\D"}, {}, -1},
      {"separators differ only", {"\\d"}, {{"\\d\\f", 5}, {"\\d/F", 0}}, -1},
      {"255 bytes", {long_dir}, {{long_dir + "\\" + std::string(53, 'f'), 5}}, 0},
      {"256 bytes", {long_dir}, {{long_dir + "\\" + std::string(54, 'f'), 5}}, -1},
  };
  for (const auto& c : cases) {
    SeedPtr seed = MakeSeed(kB, c.dirs, c.files);
    std::vector<uint8_t> bytes = SeedBytes(*seed);
    ASSERT_FALSE(bytes.empty()) << c.what;
    SeedPtr back = CSeedInfo::Create();
    EXPECT_EQ(back->ParseSeed(bytes.data(), bytes.size()), c.want) << c.what;
  }
}

TEST(SeedCodec, NameAmplificationIsRefused) {
  // Empty files whose names share all but their last three bytes: about 15 seed bytes per
  // entry rebuild a whole name. Long names in such numbers are refused; short ones, or
  // long ones in ordinary numbers, are not.
  auto seed_of = [](int entries, size_t name_len) {
    std::vector<FileSpec> files;
    for (int i = 0; i < entries; ++i) {
      std::string name = "\\" + std::string(name_len - 4, 'n');
      for (int d : {i / 676 % 26, i / 26 % 26, i % 26}) name += static_cast<char>('a' + d);
      files.push_back({name, 0});
    }
    SeedPtr seed = MakeSeed(kB, {}, files);
    return SeedBytes(*seed);
  };
  struct Case {
    int entries;
    size_t name_len;
    int want;
  } cases[] = {{8000, 250, -1}, {8000, 20, 0}, {2000, 250, 0}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = seed_of(c.entries, c.name_len);
    SeedPtr back = CSeedInfo::Create();
    EXPECT_EQ(back->ParseSeed(bytes.data(), bytes.size()), c.want) << c.entries << " x " << c.name_len;
  }
}

TEST(SeedCodec, BlockSizesBelowOneKiBAreRefused) {
  for (uint32_t block_size : {0u, 1u, 2u, 1023u, 1024u}) {
    SeedPtr seed = MakeSeed(block_size, {}, {{"\\a", 5000}});
    std::vector<uint8_t> bytes = SeedBytes(*seed);
    SeedPtr back = CSeedInfo::Create();
    EXPECT_EQ(back->ParseSeed(bytes.data(), bytes.size()), block_size == 1024 ? 0 : -1) << block_size;
  }
}

TEST(SeedCodec, ShortSeeds) {
  std::vector<uint8_t> bytes(24, 0);
  Reseal(&bytes);  // hash of nothing: verifies, then the trailer is missing
  SeedPtr back = CSeedInfo::Create();
  EXPECT_EQ(back->ParseSeed(bytes.data(), 24), -1);
  EXPECT_EQ(back->ParseSeed(bytes.data(), 23), -1);
  EXPECT_EQ(back->ParseSeed(nullptr, 0), -1);
}

TEST(SeedLookup, GetBtFileCoversOnlyListedBlocks) {
  SeedPtr empty = CSeedInfo::Create();
  EXPECT_EQ(empty->GetBtFile(0), nullptr);
  SeedPtr seed = MakeSeed(kB, {}, {{"\\a", 2 * kB}, {"\\b", kB}});
  EXPECT_EQ(seed->GetBtFile(0)->m_strName, "\\a");
  EXPECT_EQ(seed->GetBtFile(1)->m_strName, "\\a");
  EXPECT_EQ(seed->GetBtFile(2)->m_strName, "\\b");
  EXPECT_EQ(seed->GetBtFile(3), nullptr);
  std::string name;
  uint32_t len = 0, index = 0;
  ASSERT_EQ(seed->GetBlkInfo(1, &name, &len, &index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(seed->GetBlkInfo(9, &name, &len, &index), -1);
  uint8_t h[20];
  EXPECT_EQ(seed->GetBlkHash(3, h), -1);
}

TEST(SeedCompare, ReportsAddedRemovedAndChangedBlocks) {
  // Old: a (3 blocks), b (1), c (2). New: A (case only; block 1 changed), c grown to 4
  // blocks, d added, b removed.
  SeedPtr old_seed = MakeSeed(kB, {}, {{"\\a", 3 * kB}, {"\\b", kB}, {"\\c", 2 * kB}});
  SeedPtr new_seed = MakeSeed(kB, {}, {{"\\A", 3 * kB}, {"\\c", 4 * kB}, {"\\d", kB}}, "v2");
  // Give the new seed the old hashes where content is unchanged.
  uint8_t h[20];
  for (uint32_t i : {0u, 2u}) {
    old_seed->GetBlkHash(i, h);
    new_seed->SetBlkHash(i, h);
  }
  for (uint32_t i = 0; i < 2; ++i) {
    old_seed->GetBlkHash(4 + i, h);
    new_seed->SetBlkHash(3 + i, h);
  }

  std::set<uint32_t> added, removed;
  std::map<uint32_t, std::vector<uint32_t>> changed;
  ASSERT_EQ(old_seed->CompareSeed(*new_seed, &added, &removed, &changed), 0);
  EXPECT_EQ(added, std::set<uint32_t>{7});
  EXPECT_EQ(removed, std::set<uint32_t>{3});
  EXPECT_EQ(changed[0], std::vector<uint32_t>{1});
  EXPECT_EQ(changed[3], (std::vector<uint32_t>{5, 6}));

  std::vector<uint32_t> fetch;
  ASSERT_EQ(new_seed->GenEmptyBlk(added, changed, &fetch), 0);
  EXPECT_EQ(std::set<uint32_t>(fetch.begin(), fetch.end()), (std::set<uint32_t>{1, 5, 6, 7}));
  auto map = new_seed->GenBitMap(fetch);
  ASSERT_NE(map, nullptr);
  for (uint32_t b = 0; b < new_seed->GetBlockCount(); ++b) {
    const bool refetch = b == 1 || b == 5 || b == 6 || b == 7;
    EXPECT_EQ(map->IsSet(b), !refetch) << b;
  }

  SeedPtr other_game = MakeSeed(kB, {}, {{"\\a", 3 * kB}}, "v1", 8);
  SeedPtr other_block = MakeSeed(2 * kB, {}, {{"\\a", 3 * kB}});
  EXPECT_EQ(old_seed->CompareSeed(*other_game, &added, &removed, &changed), -1);
  EXPECT_EQ(old_seed->CompareSeed(*other_block, &added, &removed, &changed), -1);
}

}  // namespace
}  // namespace tovrek::test
