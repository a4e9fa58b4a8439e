// The network copy receiver against a fake source on loopback: the main paths (empty,
// changed and equal folders), hostile folders, pacing, and its result codes for faults.
#include "lansync/net_copy.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "content/seed_format.h"
#include "content/seed_info.h"
#include "lansync/copy_record.h"
#include "lansync/net_copy_fake_source.h"
#include "protocol/message_type.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

namespace fs = std::filesystem;
using tovrek::test::FakeRange;
using tovrek::test::FakeSource;
using tovrek::test::ReadFile;
using tovrek::test::TempDir;
using tovrek::test::WriteFile;

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kGameId = 77;
constexpr int32_t kKey = 5;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

uint64_t MtimeNs(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

class NetCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src / "a.bin", Pattern(10 * kBlock, 1));
    WriteFile(src / "sub/b.bin", Pattern(3 * kBlock + 500, 2));
    WriteFile(src / "sub/deep/c.bin", Pattern(900, 3));
    WriteFile(src / "empty.txt", "");
    fs::create_directories(src / "emptydir");
    MakeSeed();
  }

  void MakeSeed() {
    seed = CSeedInfo::Create();
    seed->SetGameId(kGameId);
    ASSERT_EQ(seed->GenSeed(src.str(), kBlock, "a.bin", "", "Demo"), 0);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(seed->GenSeed(&bytes, true), 0);
    seedBytes.assign(bytes.begin(), bytes.end());
    std::memcpy(hash, seed->SeedHash().data(), 20);
  }

  std::string BlockData(uint32_t b) {
    std::string name;
    uint32_t len = 0, index = 0;
    if (seed->GetBlkInfo(b, &name, &len, &index) != 0) return {};
    std::string rel = name.substr(1);
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    return ReadFile(src / rel).substr(static_cast<size_t>(index) * kBlock, len);
  }

  std::unique_ptr<FakeSource> StartSource() {
    auto s = std::make_unique<FakeSource>(seedBytes, hash, [this](uint32_t b) { return BlockData(b); });
    EXPECT_TRUE(s->Start());
    return s;
  }

  // Pulls into dst from the source; the result code.
  int Pull(FakeSource& source, NetCopyCallback cb = nullptr, TNetCopy::Counters* counters = nullptr,
           bool* rejected = nullptr) {
    TNetCopy copy("127.0.0.1", source.port(), kGameId, hash, dst.str(), "", std::move(cb), kKey, false);
    copy.SetFailurePauseMs(0);
    int code = 0;
    std::string text;
    const bool ok = copy.StartUpdate(&code, &text, true, nullptr, 0);
    EXPECT_EQ(ok, code == 0) << text;
    if (counters) *counters = copy.GetCounters();
    if (rejected) *rejected = copy.BlockRejected();
    return code;
  }

  void ExpectSameTree() {
    for (const auto& e : fs::recursive_directory_iterator(src.path())) {
      const fs::path rel = fs::relative(e.path(), src.path());
      const fs::path other = dst.path() / rel;
      ASSERT_TRUE(fs::exists(fs::symlink_status(other))) << rel;
      if (e.is_regular_file()) {
        EXPECT_EQ(ReadFile(e.path()), ReadFile(other)) << rel;
        EXPECT_EQ(MtimeNs(e.path()) / 100, MtimeNs(other) / 100) << rel;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(dst.path())) {
      const fs::path rel = fs::relative(e.path(), dst.path());
      if (rel == kSeedStateFile || rel == kCopyRecordFile) continue;
      EXPECT_TRUE(fs::exists(fs::symlink_status(src.path() / rel))) << "left over: " << rel;
    }
    EXPECT_EQ(ReadFile(dst / kSeedStateFile), seedBytes);
  }

  TempDir src, dst;
  SeedPtr seed;
  std::string seedBytes;
  uint8_t hash[20];
};

TEST_F(NetCopyTest, EmptyFolderGetsEveryFileBlockTimeAndSeed) {
  auto source = StartSource();
  TNetCopy::Counters c;
  ASSERT_EQ(Pull(*source, nullptr, &c), 0);
  ExpectSameTree();
  EXPECT_EQ(c.blocks_requested, seed->GetBlockCount());
  EXPECT_EQ(c.blocks_written, seed->GetBlockCount());
  ASSERT_EQ(source->ranges().size(), 1u);  // one coalesced range
  EXPECT_EQ(source->ranges()[0].first, 0u);
  EXPECT_EQ(source->ranges()[0].end, seed->GetBlockCount());
}

TEST_F(NetCopyTest, ChangedFolderFetchesOnlyChangedBlocksAndDeletesExtras) {
  auto source = StartSource();
  ASSERT_EQ(Pull(*source), 0);
  // Two blocks of a.bin change on the target (content and time), b.bin grows, and extras
  // appear, among them a stale bitmap and a nested rubbish tree.
  std::string a = ReadFile(dst / "a.bin");
  a[2 * kBlock + 7] ^= 0x5A;
  a[7 * kBlock] ^= 0x11;
  WriteFile(dst / "a.bin", a);
  WriteFile(dst / "sub/b.bin", ReadFile(dst / "sub/b.bin") + "tail");
  WriteFile(dst / "extra.dat", "x");
  WriteFile(dst / "junk/inner/deeper/f", "y");
  WriteFile(dst / kBitmapStateFile, "z");
  // Touched only: a new time over the same bytes is hashed, found fine and re-dated.
  fs::last_write_time(dst / "sub/deep/c.bin", fs::file_time_type::clock::now());
  TNetCopy::Counters c;
  ASSERT_EQ(Pull(*source, nullptr, &c), 0);
  ExpectSameTree();
  EXPECT_FALSE(fs::exists(dst / kBitmapStateFile));
  EXPECT_FALSE(fs::exists(dst / "junk"));
  // a.bin: blocks 2 and 7; b.bin (longer on disk, merged tail) only its last block;
  // c.bin nothing.
  EXPECT_EQ(c.blocks_requested, 3u);
  EXPECT_EQ(c.blocks_hashed, 10u + 2u + 1u);  // b.bin: not its last, longer block
  EXPECT_EQ(c.blocks_received, 3u);
}

// Extras go only after the copy, but an entry standing where the new version puts one (a
// file where it needs a folder, a folder where it needs a file) has to go first.
TEST_F(NetCopyTest, OnlyWhatStandsInTheWayGoesBeforeTheCopy) {
  auto source = StartSource();
  WriteFile(dst / "sub", "a file where the game has a folder");
  WriteFile(dst / "a.bin/inner.txt", "a folder where the game has a file");
  WriteFile(dst / "extra/left.txt", "not the game's");
  int deletedBeforeData = -1;
  ASSERT_EQ(Pull(*source,
                 [&](uint32_t code, void*, int32_t, int32_t) {
                   // The first progress report comes with the first block.
                   if (code == CMD_GAME_SYNC_STATE && deletedBeforeData < 0) {
                     deletedBeforeData = fs::exists(dst / "extra/left.txt") ? 0 : 1;
                   }
                   return 0;
                 }),
            0);
  EXPECT_EQ(deletedBeforeData, 0) << "the extra went before the data arrived";
  ExpectSameTree();
}

TEST_F(NetCopyTest, EqualFolderSendsEmptyRequestAndWritesNothing) {
  auto source = StartSource();
  ASSERT_EQ(Pull(*source), 0);
  const uint64_t before = MtimeNs(dst / "a.bin");
  struct stat st0 {};
  ::stat((dst / "a.bin").c_str(), &st0);
  uint64_t finished = 1, total = 1;
  TNetCopy::Counters c;
  ASSERT_EQ(Pull(*source,
                 [&](uint32_t code, void* data, int32_t, int32_t) {
                   if (code == CMD_GAME_SYNC_STATE) {
                     std::memcpy(&finished, static_cast<uint8_t*>(data) + 24, 8);
                     std::memcpy(&total, static_cast<uint8_t*>(data) + 32, 8);
                   }
                   return 0;
                 },
                 &c),
            0);
  EXPECT_EQ(source->block_requests(), 2);
  EXPECT_TRUE(source->ranges().empty());
  EXPECT_EQ(c.blocks_hashed, 0u);
  EXPECT_EQ(finished, 0u);
  EXPECT_EQ(total, 0u);
  struct stat st1 {};
  ::stat((dst / "a.bin").c_str(), &st1);
  EXPECT_EQ(MtimeNs(dst / "a.bin"), before);
  EXPECT_EQ(st0.st_ctim.tv_nsec, st1.st_ctim.tv_nsec);  // not even its times were set again
}

// A new version whose every file got a new time (a re-packed game) and one changed block:
// files the last copy left untouched are not read again, their hashes come from the
// record of that copy; anything that may have changed since is read, and a stale record
// never makes a changed block count as good.
TEST_F(NetCopyTest, RecordOfTheLastCopySparesReadingOnlyUntouchedFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> local;  // what happened to the target meanwhile
    uint32_t trusted;                            // blocks taken unread
    bool full = false;
  };
  const auto setTime = [](const fs::path& p, time_t secs) {
    const timespec t[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  const auto restoreTime = [](const fs::path& p, const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    change();
    const timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  // a.bin: 10 blocks, sub/b.bin: 3 (merged tail), sub/deep/c.bin: 1.
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, 14},
      {"full check asked", [](const fs::path&) {}, 0, true},
      {"no record", [](const fs::path& d) { fs::remove(d / kCopyRecordFile); }, 0},
      {"record torn", [](const fs::path& d) { fs::resize_file(d / kCopyRecordFile, 50); }, 0},
      {"record of another seed", [](const fs::path& d) {
         std::string r = ReadFile(d / kCopyRecordFile);
         r[10] ^= 1;
         WriteFile(d / kCopyRecordFile, r);
       }, 0},
      {"size changed", [](const fs::path& d) { WriteFile(d / "a.bin", ReadFile(d / "a.bin") + "x"); }, 4},
      {"time changed (touch)", [&](const fs::path& d) { setTime(d / "a.bin", 1000000); }, 4},
      {"content changed, time put back", [&](const fs::path& d) {
         restoreTime(d / "a.bin", [&] {
           std::string a = ReadFile(d / "a.bin");
           a[5 * kBlock] ^= 1;
           WriteFile(d / "a.bin", a);
         });
       }, 4},
      {"file replaced by a copy", [&](const fs::path& d) {
         restoreTime(d / "a.bin", [&] {
           const std::string a = ReadFile(d / "a.bin");
           fs::remove(d / "a.bin");
           WriteFile(d / "a.bin", a);
         });
       }, 4},
  };
  std::vector<std::unique_ptr<TempDir>> targets;
  {
    auto first = StartSource();
    for (size_t i = 0; i < cases.size(); ++i) {
      targets.push_back(std::make_unique<TempDir>());
      TNetCopy copy("127.0.0.1", first->port(), kGameId, hash, targets.back()->str(), "", nullptr, kKey, false);
      int code = 0;
      std::string text;
      ASSERT_TRUE(copy.StartUpdate(&code, &text, true, nullptr, 0)) << text;
    }
  }
  // The status-change time has a coarse clock: the changes below must not share its tick
  // with the first copies' own.
  ::usleep(50 * 1000);
  for (const char* f : {"a.bin", "sub/b.bin", "sub/deep/c.bin", "empty.txt"}) setTime(src / f, 2000000000);
  {
    std::string b = ReadFile(src / "sub/b.bin");
    b[kBlock + 7] ^= 1;  // one block of the new version differs
    WriteFile(src / "sub/b.bin", b);
    setTime(src / "sub/b.bin", 2000000000);
  }
  MakeSeed();
  auto source = StartSource();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = targets[i]->path();
    c.local(dir);
    TNetCopy copy("127.0.0.1", source->port(), kGameId, hash, dir.string(), "", nullptr, kKey, false);
    copy.SetFailurePauseMs(0);
    copy.SetFullCheck(c.full);
    int code = 0;
    std::string text;
    ASSERT_TRUE(copy.StartUpdate(&code, &text, true, nullptr, 0)) << text;
    EXPECT_EQ(copy.GetCounters().blocks_trusted, c.trusted);
    EXPECT_EQ(copy.GetCounters().blocks_hashed, 14u);
    for (const char* f : {"a.bin", "sub/b.bin", "sub/deep/c.bin"}) {
      EXPECT_TRUE(ReadFile(dir / f) == ReadFile(src / f)) << f;
      EXPECT_EQ(MtimeNs(dir / f), MtimeNs(src / f)) << f;
    }
  }
}

TEST_F(NetCopyTest, LinksAndFifosInTheFolderAreReplacedNeverFollowed) {
  auto source = StartSource();
  TempDir outside;
  WriteFile(outside / "victim", "keep me");
  fs::create_directories(dst.path());
  fs::create_symlink(outside / "victim", dst / "a.bin");    // a file of the seed
  fs::create_directory_symlink(outside.path(), dst / "sub"); // a folder of the seed
  ASSERT_EQ(::mkfifo((dst / "empty.txt").c_str(), 0600), 0);
  ASSERT_EQ(Pull(*source), 0);
  ExpectSameTree();
  EXPECT_FALSE(fs::is_symlink(dst / "a.bin"));
  EXPECT_FALSE(fs::is_symlink(dst / "sub"));
  EXPECT_EQ(ReadFile(outside / "victim"), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(NetCopyTest, TargetBelowALinkInTheRootIsRefused) {
  auto source = StartSource();
  TempDir root, outside;
  fs::create_directory_symlink(outside.path(), root / "game");
  TNetCopy copy("127.0.0.1", source->port(), kGameId, hash, root.str(), "game/x", nullptr, kKey, false);
  int code = 0;
  std::string text;
  EXPECT_FALSE(copy.StartUpdate(&code, &text, true, nullptr, 0));
  EXPECT_EQ(code, TNetCopy::kErrDirectory);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Pacing of an ordered copy: the bytes received so far against the bytes the limit
// permits since the start, so a copy takes at least total / limit seconds. The pauses
// advance a manual clock instead of sleeping.
TEST_F(NetCopyTest, SpeedLimitHoldsOverTheWholeCopy) {
  auto source = StartSource();
  tovrek::test::ManualClock clock;
  const uint32_t limit = 8 * kBlock;  // bytes per second
  TNetCopy copy("127.0.0.1", source->port(), kGameId, hash, dst.str(), "", nullptr, kKey, true);
  copy.SetSpeedLimit(limit);
  std::vector<uint32_t> sleeps;
  copy.SetSleeper([&](uint32_t ms) {
    sleeps.push_back(ms);
    clock.Advance(ms);
  });
  int code = 0;
  std::string text;
  const uint32_t start = clock.now();
  ASSERT_TRUE(copy.StartUpdate(&code, &text, false, reinterpret_cast<const uint8_t*>(seedBytes.data()),
                               seedBytes.size()))
      << text;
  const uint64_t total = copy.GetTotalBytes();
  EXPECT_EQ(copy.GetFinishedBytes(), total);
  // Comparing each block with the permitted bytes would pause only while fewer than one
  // block's bytes were permitted, finishing in about one block's time.
  EXPECT_GE(uint64_t{clock.now() - start} + 1, total * 1000 / limit);
  EXPECT_GT(sleeps.size(), 1u);
  for (uint32_t ms : sleeps) EXPECT_LE(ms, 30000u);
}

// Result codes for faults of the source or the host.
TEST_F(NetCopyTest, FaultsEndTheCopyWithTheirResultCode) {
  struct Case {
    const char* name;
    FakeSource::Answer answer;
    int cancel_on;  // callback code answered with -1, 0 for none
    int expect;
  };
  const std::vector<Case> cases = {
      {"block not requested",
       [](FakeSource& s, int fd, const std::vector<FakeRange>&) {
         FakeSource::SendBlock(fd, s.hash(), 0, s.Block(0));
         FakeSource::SendBlock(fd, s.hash(), 0, s.Block(0));
       },
       0, TNetCopy::kErrNotRequested},
      {"index beyond the seed",
       [](FakeSource& s, int fd, const std::vector<FakeRange>&) { FakeSource::SendBlock(fd, s.hash(), 9999, "x"); },
       0, TNetCopy::kErrNotRequested},
      {"zero-length block",
       [](FakeSource& s, int fd, const std::vector<FakeRange>& ranges) {
         for (const FakeRange& r : ranges) {
           for (uint32_t b = r.first; b < r.end; ++b) FakeSource::SendBlock(fd, s.hash(), b, b == 1 ? "" : s.Block(b));
         }
       },
       0, TNetCopy::kErrShort},
      {"connection ends early",
       [](FakeSource& s, int fd, const std::vector<FakeRange>&) {
         FakeSource::SendBlock(fd, s.hash(), 0, s.Block(0));
         ::shutdown(fd, SHUT_WR);
       },
       0, TNetCopy::kErrShort},
      {"hash differs",
       [](FakeSource& s, int fd, const std::vector<FakeRange>&) {
         std::string bad = s.Block(0);
         bad[0] ^= 1;
         FakeSource::SendBlock(fd, s.hash(), 0, bad);
       },
       0, TNetCopy::kErrBlockHash},
      {"user cancel from the progress callback", nullptr, CMD_GAME_SYNC_STATE, TNetCopy::kErrCancelled},
  };
  for (const bool pipelined : {true, false}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (pipelined ? " (pipelined)" : " (one writer)"));
    TempDir target;
    WriteFile(target / "mine/notes.txt", "the operator's");
    auto source = StartSource();
    source->SetAnswer(c.answer);
    TNetCopy copy("127.0.0.1", source->port(), kGameId, hash, target.str(), "",
                  [&](uint32_t code, void*, int32_t, int32_t) { return static_cast<int>(code) == c.cancel_on ? -1 : 0; },
                  kKey, false);
    copy.SetFailurePauseMs(0);
    copy.SetPipelined(pipelined);
    int code = 0;
    std::string text;
    EXPECT_FALSE(copy.StartUpdate(&code, &text, true, nullptr, 0));
    EXPECT_EQ(code, c.expect) << text;
    // A failed copy never leaves a seed file claiming the version, nor temporaries, and
    // deletes nothing the game does not need out of its way.
    EXPECT_FALSE(fs::exists(target / kSeedStateFile));
    EXPECT_EQ(ReadFile(target / "mine/notes.txt"), "the operator's");
    for (const auto& e : fs::recursive_directory_iterator(target.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tovrek-"), std::string::npos) << e.path();
    }
    PacketHeader repair;
    if (c.expect == TNetCopy::kErrBlockHash) {
      EXPECT_TRUE(copy.BlockRejected());
      ASSERT_TRUE(source->WaitRepair(2000, &repair));
      EXPECT_EQ(repair.nType, MESSAGE_REPAIR_REQUEST);
      EXPECT_EQ(repair.nParam1, kGameId);
      EXPECT_EQ(repair.nParam2, static_cast<uint32_t>(kKey));
      EXPECT_EQ(std::memcmp(repair.GameHash, hash, 20), 0);
      EXPECT_FALSE(fs::exists(target / "a.bin"));  // the bad block never reached a file
    } else {
      EXPECT_FALSE(copy.BlockRejected());
      EXPECT_FALSE(source->WaitRepair(0, &repair));
    }
  }
  }
}

// The pipelined receiver and the one-writer receiver make byte-identical trees, with the
// seed's times, from an empty folder and from a stale one; a queue of two blocks makes
// the pipelined one wait for buffers (a slow disk) on almost every block.
TEST_F(NetCopyTest, PipelinedAndOneWriterReceiversMakeTheSameTree) {
  // Many files of every shape: whole blocks, a short merged tail, a long tail, one block.
  for (uint32_t i = 0; i < 24; ++i) {
    const size_t len = (i % 4) * kBlock + (i * 977) % (kBlock + kBlock / 2) + 1;
    WriteFile(src / ("many/f" + std::to_string(i) + ".bin"), Pattern(len, 10 + i));
  }
  MakeSeed();
  auto source = StartSource();
  for (const bool stale : {false, true}) {
    std::vector<std::unique_ptr<TempDir>> targets;
    for (const bool pipelined : {true, false}) {
      SCOPED_TRACE(std::string(stale ? "stale" : "empty") + (pipelined ? ", pipelined" : ", one writer"));
      targets.push_back(std::make_unique<TempDir>());
      const fs::path dir = targets.back()->path();
      if (stale) {
        WriteFile(dir / "a.bin", Pattern(7 * kBlock + 3, 99));  // other bytes, other length
        WriteFile(dir / "many/f3.bin", "short");
      }
      TNetCopy copy("127.0.0.1", source->port(), kGameId, hash, dir.string(), "", nullptr, kKey, false);
      copy.SetFailurePauseMs(0);
      copy.SetPipelined(pipelined);
      copy.SetIoCacheBlocks(2);
      int code = 0;
      std::string text;
      ASSERT_TRUE(copy.StartUpdate(&code, &text, true, nullptr, 0)) << text;
      EXPECT_EQ(copy.GetCounters().blocks_written, copy.GetCounters().blocks_requested);
      for (const auto& e : fs::recursive_directory_iterator(src.path())) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), src.path());
        EXPECT_TRUE(ReadFile(e.path()) == ReadFile(dir / rel)) << rel;
        EXPECT_EQ(MtimeNs(e.path()) / 100, MtimeNs(dir / rel) / 100) << rel;
      }
      EXPECT_EQ(ReadFile(dir / kSeedStateFile), seedBytes);
    }
  }
}

// A block write that fails (the file may not grow: EFBIG from the file size limit) ends
// either receiver with the writer's code, before any seed is written, and removes the
// temporaries of the files it had begun.
TEST_F(NetCopyTest, WriteFailureEndsTheCopyWithoutASeed) {
  auto source = StartSource();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one writer");
    TempDir target;
    TNetCopy copy("127.0.0.1", source->port(), kGameId, hash, target.str(), "", nullptr, kKey, false);
    copy.SetFailurePauseMs(0);
    copy.SetPipelined(pipelined);
    rlimit small = old;
    small.rlim_cur = 2 * kBlock;  // a.bin (10 blocks) can not be made
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int code = 0;
    std::string text;
    const bool ok = copy.StartUpdate(&code, &text, true, nullptr, 0);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(code == TNetCopy::kErrSetEnd || code == TNetCopy::kErrWrite) << code << " " << text;
    EXPECT_FALSE(fs::exists(target / kSeedStateFile));
    for (const auto& e : fs::recursive_directory_iterator(target.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tovrek-"), std::string::npos) << e.path();
    }
  }
  signal(SIGXFSZ, oldSignal);
}

TEST_F(NetCopyTest, UnreachableSourceIsConnectFailure) {
  // A port held bound but not listening refuses connections, and no other test can take
  // it meanwhile (a port merely closed could be reused by a parallel test at once).
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const uint16_t port = ntohs(a.sin_port);
  TNetCopy copy("127.0.0.1", port, kGameId, hash, dst.str(), "", nullptr, kKey, false);
  int code = 0;
  std::string text;
  EXPECT_FALSE(copy.StartUpdate(&code, &text, true, nullptr, 0));
  EXPECT_EQ(code, TNetCopy::kErrConnect);
  TNetCopy bad("not-an-ip", port, kGameId, hash, dst.str(), "", nullptr, kKey, false);
  EXPECT_FALSE(bad.StartUpdate(&code, &text, true, nullptr, 0));
  EXPECT_EQ(code, TNetCopy::kErrAddress);
  close(held);
}

// The seed the copy works from must verify: a seed whose bytes were altered is refused
// before the folder is touched.
TEST_F(NetCopyTest, CorruptSeedTouchesNothing) {
  WriteFile(dst / "keep.txt", "mine");
  std::string bad = seedBytes;
  bad[bad.size() / 2] ^= 1;
  TNetCopy copy("127.0.0.1", 1, kGameId, hash, dst.str(), "", nullptr, kKey, false);
  int code = 0;
  std::string text;
  EXPECT_FALSE(copy.StartUpdate(&code, &text, false, reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
  EXPECT_EQ(code, TNetCopy::kErrSeed);
  EXPECT_EQ(ReadFile(dst / "keep.txt"), "mine");
}

}  // namespace
