// The block sender of a LAN sync: what crosses the connection, in which order, how far it
// reads ahead, and what happens to blocks it cannot read or a receiver that goes away.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

#include "content/bt_file_info.h"
#include "content/seed_info.h"
#include "lansync/fast_sync_thread.h"
#include "lansync/sync_source.h"
#include "protocol/message_type.h"
#include "protocol/packet_header.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_byte_order.h"
#include "runtime/tee_sha1.h"
#include "support/temp_dir.h"

namespace {

using tovrek::test::TempDir;
using tovrek::test::WriteFile;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kGameId = 77;

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 4099);
  return s;
}

class FakeOwner : public IFastSyncOwner {
 public:
  int DispatchReceived(CBaseSocket*, const uint8_t* data, uint32_t len, const CInetAddr&) override {
    PacketHeader head;
    PacketHeader::Peek(data, len, &head);
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(head.nType);
    return 0;
  }
  void NeedFix(uint32_t gameId) override {
    std::lock_guard<std::mutex> lock(mutex);
    fixes.push_back(gameId);
  }
  std::mutex mutex;
  std::vector<uint16_t> received;
  std::vector<uint32_t> fixes;
};

struct Block {
  uint32_t index;
  uint32_t length;  // as declared in the header
  std::string data;
};

// Reads whole MESSAGE_BLOCK_DATA packets until `want` arrived or the sender stays silent
// for 5 s. The reader keeps its end open: a receiver that closes ends the sending.
std::vector<Block> ReadBlocks(int fd, size_t want) {
  std::string in;
  std::vector<Block> out;
  size_t at = 0;
  char buf[65536];
  for (int rounds = 0; rounds < 100000 && out.size() < want; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    while (in.size() - at >= CFastSyncThread::kPacketHeadLen) {
      PacketHeader head;
      PacketHeader::Peek(reinterpret_cast<const uint8_t*>(in.data() + at), in.size() - at, &head);
      if (head.nLength > in.size() - at) break;
      EXPECT_EQ(head.nType, MESSAGE_BLOCK_DATA);
      EXPECT_EQ(head.nTaskId, 0x100u);
      const uint32_t len = tee_get_be32(in.data() + at + 48);
      EXPECT_EQ(head.nLength, CFastSyncThread::kPacketHeadLen + len);
      out.push_back({head.nParam2, head.nLength, in.substr(at + CFastSyncThread::kPacketHeadLen, len)});
      at += head.nLength;
    }
  }
  EXPECT_EQ(at, in.size()) << "a torn packet at the end";
  return out;
}

class FastSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "a.bin", Bytes(3 * kBlock + 100, 'a'));       // 3 blocks (tail merged)
    WriteFile(dir / "sub/b.bin", Bytes(5 * kBlock + 3000, 'b'));  // 6 blocks
    WriteFile(dir / "c.bin", Bytes(700, 'c'));                    // 1 short block
    seed = CSeedInfo::Create();
    seed->SetGameId(kGameId);
    ASSERT_EQ(seed->GenSeed(dir.str(), kBlock, "a.bin", "", "Demo"), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The sender's end is non-blocking, as a connection the loop handed over stays.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  }
  void TearDown() override {
    // A sender reports its end before its threads are gone; the next test and the
    // process's exit must not race their last steps (nor the descriptors closed below).
    for (auto& sender : senders) {
      sender->Abort();
      EXPECT_TRUE(sender->Join(10000));
    }
    senders.clear();
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Starts a sender over fds[0]; the future gets its report.
  std::future<FastSyncReport> Start(std::vector<BlockRange> ranges, FastSyncSettings settings = {}) {
    auto done = std::make_shared<std::promise<FastSyncReport>>();
    auto sender = std::make_unique<CFastSyncThread>(&owner, dir.str(), seed, fds[0], nullptr, CInetAddr(),
                                                    std::move(ranges), settings);
    sender->SetGameId(kGameId);
    sender->SetOnDone([done](const FastSyncReport& r) { done->set_value(r); });
    auto future = done->get_future();
    EXPECT_EQ(sender->Start(nullptr), 0);
    senders.push_back(std::move(sender));
    return future;
  }
  std::vector<std::unique_ptr<CFastSyncThread>> senders;

  std::string HashOf(const std::string& data) {
    uint8_t h[20];
    EXPECT_TRUE(tee_sha1(data.data(), data.size(), h));
    return std::string(reinterpret_cast<char*>(h), 20);
  }
  std::string SeedHashOf(uint32_t blk) {
    uint8_t h[20];
    EXPECT_EQ(seed->GetBlkHash(blk, h), 0);
    return std::string(reinterpret_cast<char*>(h), 20);
  }
  // The sender ends when the reader closes; tests close their end once they read all.
  FastSyncReport Finish(std::future<FastSyncReport>& f) {
    ::shutdown(fds[1], SHUT_RDWR);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  TempDir dir;
  SeedPtr seed;
  FakeOwner owner;
  int fds[2] = {-1, -1};
};

TEST_F(FastSyncTest, BlocksLeaveInRequestOrderWholeAndWithTheirLength) {
  ASSERT_EQ(seed->GetBlockCount(), 10u);
  auto f = Start({{5, 8}, {0, 2}, {9, 10}, {3, 4}});
  const std::vector<uint32_t> want = {5, 6, 7, 0, 1, 9, 3};
  std::vector<Block> blocks = ReadBlocks(fds[1], want.size());
  FastSyncReport report = Finish(f);
  ASSERT_EQ(blocks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(blocks[i].index, want[i]);
    EXPECT_EQ(blocks[i].length, 52 + seed->GetBlockLen(want[i]));
    EXPECT_EQ(HashOf(blocks[i].data), SeedHashOf(want[i])) << "block " << want[i];
  }
  EXPECT_EQ(report.blocksSent, want.size());
  EXPECT_TRUE(report.failedBlocks.empty());
  EXPECT_TRUE(owner.fixes.empty());
}

TEST_F(FastSyncTest, UnreadableBlocksAreSkippedAndTheGameGoesForRepair) {
  // b.bin cut short (its last two blocks are gone) and c.bin replaced by a FIFO, which
  // must not stall the disk thread.
  ASSERT_EQ(::truncate((dir / "sub/b.bin").c_str(), 4 * kBlock), 0);
  std::filesystem::remove(dir / "c.bin");
  ASSERT_EQ(::mkfifo((dir / "c.bin").c_str(), 0600), 0);
  std::vector<uint32_t> good, bad;
  for (uint32_t blk = 0; blk < seed->GetBlockCount(); ++blk) {
    const CBtFileInfo* f = seed->GetBtFile(blk);
    ASSERT_NE(f, nullptr);
    const bool lost = f->m_strName.find("c.bin") != std::string::npos ||
                      (f->m_strName.find("b.bin") != std::string::npos && blk - f->m_nBeginBlk >= 4);
    (lost ? bad : good).push_back(blk);
  }
  ASSERT_EQ(bad.size(), 3u);
  auto f = Start({{0, seed->GetBlockCount()}});
  std::vector<Block> blocks = ReadBlocks(fds[1], good.size());
  FastSyncReport report = Finish(f);
  std::vector<uint32_t> sent;
  for (const Block& b : blocks) sent.push_back(b.index);
  EXPECT_EQ(sent, good);
  EXPECT_EQ(report.failedBlocks, bad);
  std::lock_guard<std::mutex> lock(owner.mutex);
  EXPECT_EQ(owner.fixes, (std::vector<uint32_t>{kGameId}));
}

TEST_F(FastSyncTest, ReadAheadStaysWithinTheCacheLimitWhileTheReceiverIsSlow) {
  // A big file, a small cache and a receiver that does not read at first.
  WriteFile(dir / "big.bin", Bytes(400 * kBlock, 'z'));
  seed = CSeedInfo::Create();
  seed->SetGameId(kGameId);
  ASSERT_EQ(seed->GenSeed(dir.str(), kBlock, "a.bin", "", "Demo"), 0);
  int small = 16384;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  FastSyncSettings settings;
  settings.ioCache = 4 * kBlock;
  settings.sendBuf = 16384;
  auto f = Start({{0, seed->GetBlockCount()}}, settings);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<Block> blocks = ReadBlocks(fds[1], seed->GetBlockCount());
  FastSyncReport report = Finish(f);
  EXPECT_EQ(blocks.size(), seed->GetBlockCount());
  // The disk thread stops once the cache holds more than the limit: at most one block over.
  EXPECT_LE(report.maxCacheBytes, settings.ioCache + 2 * kBlock);
  EXPECT_GT(report.maxCacheBytes, 0u);
}

TEST_F(FastSyncTest, AReceiverThatGoesAwayEndsTheSender) {
  WriteFile(dir / "big.bin", Bytes(300 * kBlock, 'y'));
  seed = CSeedInfo::Create();
  seed->SetGameId(kGameId);
  ASSERT_EQ(seed->GenSeed(dir.str(), kBlock, "a.bin", "", "Demo"), 0);
  ::close(fds[1]);
  fds[1] = -1;
  auto f = Start({{0, seed->GetBlockCount()}});
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Ended by the failed send or by the closed connection seen at a poll, whichever came
  // first; either way long before the last block.
  FastSyncReport report = f.get();
  EXPECT_LT(report.blocksSent, seed->GetBlockCount());
}

TEST_F(FastSyncTest, ProgressReportsOnTheConnectionReachTheNode) {
  // The receiver's report arrives while the sender has nothing to send: it is polled and
  // handed on, and the sender stays until the receiver closes.
  auto f = Start({{0, 1}});
  CSyncToSpeedPacket speed(10, 20);
  RingBuffer wire;
  ASSERT_EQ(speed.ToBuffer(wire), 0);
  ASSERT_EQ(::write(fds[1], wire.Data(), wire.Length()), static_cast<ssize_t>(wire.Length()));
  // Bounded wait for the dispatch.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(owner.mutex);
      if (!owner.received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FastSyncReport report = Finish(f);
  EXPECT_EQ(report.blocksSent, 1u);
  std::lock_guard<std::mutex> lock(owner.mutex);
  EXPECT_EQ(owner.received, (std::vector<uint16_t>{MESSAGE_SYNC_TO_SPEED}));
}

TEST(BlockRequestRanges, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;  // the body as big-endian words
    uint32_t pairs;
    bool ok;
  };
  const Case cases[] = {
      {"one pair", {5, 6}, 1, true},
      {"three pairs", {0, 2, 4, 9, 9, 10}, 3, true},
      {"3 pairs in a 20-byte body", {0, 1, 2, 3, 4}, 3, false},
      {"empty pair [5,5)", {5, 5}, 1, false},
      {"reversed pair", {7, 3}, 1, false},
      {"count says 2, body holds 1", {0, 1}, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body(c.words.size() * 4);
    for (size_t i = 0; i < c.words.size(); ++i) tee_put_be32(body.data() + 4 * i, c.words[i]);
    std::vector<BlockRange> out;
    EXPECT_EQ(CSyncSource::ParseRanges(body.data(), static_cast<uint32_t>(body.size()), c.pairs, &out), c.ok)
        << c.name;
  }
}

}  // namespace
