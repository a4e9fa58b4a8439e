/*
 * Tests CFileDirList, a listing of a game directory keyed by lower-cased backslash paths, against
 * a seed's files and directories. CompareWithDir matches names without case, returns the seed
 * entries missing on disk, and marks listed entries as matched or surplus. ClearUselessFile then
 * deletes the surplus entries and CreateMissingDir makes the missing directories. A last test
 * passes a seed and a snapshot through one RingBuffer.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "content/file_dir_list.h"
#include "content/seed_info.h"
#include "buffer/ring_buffer.h"
#include "content/buffer_snapshot.h"
#include "seed_test_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace tovrek::test {
namespace {

TEST(CompareWithDir, MatchesNamesWithoutCaseAndKeepsStateFiles) {
  TempDir dir;
  WriteFile(dir / "A.TXT", "abc");
  WriteFile(dir / "Sub/.tovrek_seed_info", "state");
  WriteFile(dir / "Sub/extra.bin", "x");
  WriteFile(dir / "ReadMe", "");
  fs::create_directories(dir / "gone");
  SeedPtr seed = MakeSeed(3072, {"\\sub", "\\new"}, {{"\\a.txt", 3}, {"\\Missing.dat", 10}, {"\\ReadMe", 0}});

  CFileDirList list(dir.str() + "/");
  ASSERT_EQ(list.LoadFromDir(true), 0);
  // The total is the sizes of A.TXT, the state file and extra.bin; ReadMe is empty.
  EXPECT_EQ(list.GetTotalSize(), 3u + 5u + 1u);
  ASSERT_EQ(list.Files().count("\\a.txt"), 1u) << "keys are lower-cased";
  // m_strDiskName keeps the case found on disk.
  EXPECT_EQ(list.Files().at("\\a.txt").m_strDiskName, "\\A.TXT");

  std::vector<const CBtFileInfo*> missing_files;
  std::vector<std::string> missing_dirs;
  ASSERT_EQ(seed->CompareWithDir(&list, &missing_files, &missing_dirs), 0);
  ASSERT_EQ(missing_files.size(), 1u);
  EXPECT_EQ(missing_files[0]->m_strName, "\\Missing.dat");
  EXPECT_EQ(missing_dirs, std::vector<std::string>{"\\new"});
  EXPECT_FALSE(list.Files().at("\\a.txt").IsSurplus());
  EXPECT_EQ(list.Files().at("\\a.txt").m_pBtFile, seed->GetBtFileByName("\\a.txt"));
  // The seed state file is not in the seed, yet it is not surplus.
  EXPECT_FALSE(list.Files().at("\\sub\\.tovrek_seed_info").IsSurplus());
  EXPECT_FALSE(list.Files().at("\\readme").IsSurplus()) << "empty seed files match without case too";
  EXPECT_TRUE(list.Files().at("\\sub\\extra.bin").IsSurplus());
  EXPECT_TRUE(list.Dirs().at("\\gone").IsSurplus());

  ASSERT_EQ(list.ClearUselessFile(true), 0);
  ASSERT_EQ(list.ClearUselessFile(false), 0);
  // The surplus directory and file are gone, while the matched empty ReadMe stays.
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_FALSE(fs::exists(dir / "Sub/extra.bin"));
  EXPECT_TRUE(fs::exists(dir / "ReadMe"));
  list.CreateMissingDir(missing_dirs);
  EXPECT_TRUE(fs::is_directory(dir / "new"));
}

TEST(CompareWithDir, EmptyListingMissesEverythingAndListModeDeletesNothing) {
  TempDir dir;
  SeedPtr seed = MakeSeed(3072, {"\\d"}, {{"\\d\\f", 5}, {"\\g", 7}});
  CFileDirList empty(dir.str());
  ASSERT_EQ(empty.LoadFromDir(true), 0);
  std::vector<const CBtFileInfo*> missing_files;
  std::vector<std::string> missing_dirs;
  ASSERT_EQ(seed->CompareWithDir(&empty, &missing_files, &missing_dirs), 0);
  EXPECT_EQ(missing_files.size(), 2u);
  EXPECT_EQ(missing_dirs.size(), 1u);

  WriteFile(dir / "junk", "j");
  CFileDirList list_mode(dir.str());
  ASSERT_EQ(list_mode.LoadFromDir(false), 0);
  EXPECT_EQ(list_mode.FileList().size(), 1u);
  // A listing loaded with false cannot be cleared: the call fails and junk stays.
  EXPECT_EQ(list_mode.ClearUselessFile(false), -1);
  EXPECT_TRUE(fs::exists(dir / "junk"));
  CFileDirList no_root("");
  // An empty root fails to load.
  EXPECT_EQ(no_root.LoadFromDir(true), -1);
}

TEST(RingBufferForms, SeedAndSnapshotTravelInBuffers) {
  SeedPtr seed = MakeSeed(3072, {"\\d"}, {{"\\d\\f", 7000}});
  RingBuffer buffer;
  ASSERT_EQ(seed->GenSeed(buffer, true), 0);
  CBufferSnapshot snap;
  snap.Set(3, 9, nullptr);
  snap.SetBit(11);
  ASSERT_EQ(snap.Serialize(buffer), 0);
  const uint32_t seed_len = seed->GetSeedLen();

  // seed_part covers only the first seed_len bytes, and ParseSeed consumes all of them.
  RingBuffer seed_part(buffer.Data(), seed_len, false);
  SeedPtr back = CSeedInfo::Create();
  ASSERT_EQ(back->ParseSeed(seed_part), 0);
  EXPECT_EQ(seed_part.Length(), 0u);
  EXPECT_EQ(back->SeedHash(), seed->SeedHash());
  // After the seed bytes are drained, the snapshot sits at the front, and Load consumes it fully.
  buffer.Drain(seed_len);
  CBufferSnapshot loaded;
  ASSERT_EQ(loaded.Load(buffer), 0);
  EXPECT_EQ(buffer.Length(), 0u);
  EXPECT_TRUE(loaded.TestBit(11));
  EXPECT_EQ(loaded.GetFirstSlot(), 3u);
}

}  // namespace
}  // namespace tovrek::test
