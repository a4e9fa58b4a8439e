// The source side of sync-to and deploy as the host sees it: what an order carries, the
// sender-side result codes with their callbacks, and which replies reach the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_format.h"
#include "content/seed_info.h"
#include "lansync/sync_control.h"
#include "lansync/sync_target.h"
#include "net/tcp_socket.h"
#include "node/client_peer.h"
#include "protocol/data_packets.h"
#include "protocol/message_type.h"
#include "protocol/sync_packets.h"
#include "runtime/tee_byte_order.h"
#include "support/temp_dir.h"
#include "tovrek/tovrek.h"

namespace {

using tovrek::test::TempDir;
using tovrek::test::WriteFile;

// The share finder set up in SetUp answers only for this id, so kGameId + 1 stands for a game that
// is not shared.
constexpr uint32_t kGameId = 31;
// Goes out as the host key of each call and comes back in the order's nParam2 and on every event
// the host receives.
constexpr int32_t kKey = 4242;

// One host callback delivery, with its bytes copied out so a test can inspect them after Record
// has returned.
struct Event {
  uint32_t code;
  std::vector<uint8_t> data;
  int32_t key;
};
// Guards g_events, which Record fills from the callback thread while the test thread reads and
// clears it.
std::mutex g_mutex;
std::vector<Event> g_events;

// The host callback given to SetHostValues: it stores the code, the key and len bytes of data
// under the lock, and always returns 0.
int32_t Record(uint32_t code, void* data, int32_t len, int32_t key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto* p = static_cast<const uint8_t*>(data);
  // A null data pointer stores an empty byte vector whatever len says.
  g_events.push_back({code, std::vector<uint8_t>(p, p + (p ? len : 0)), key});
  return 0;
}
// The host hears from the callback thread, after the call that raised the event: what it
// got once the deliveries have settled (nothing new for 100 ms, at most 3 s).
std::vector<Event> Events() {
  // SIZE_MAX can never equal a real size, so the first pass never breaks.
  size_t last = SIZE_MAX;
  for (int i = 0; i < 30; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // It stops once the count is unchanged since the last pass and at least one event has
      // arrived; an empty list is therefore returned only after all 30 passes (about 3 s).
      // Example: counts 0, 1, 1 stop on the third pass.
      if (g_events.size() == last && last != 0) break;
      last = g_events.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

// A listening socket on loopback that takes one connection and reads it to its end.
class OneShotListener {
 public:
  // The address is loopback with port 0, so the kernel picks a free port and getsockname reads it
  // back into port_.
  OneShotListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The reader accepts at most one connection and appends everything until EOF or an error.
    // Received therefore returns only after the sender has closed its end.
    reader_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // If nobody connects within 5 s, the thread ends and Received returns an empty string.
      if (::poll(&p, 1, 5000) != 1) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      for (int rounds = 0; rounds < 10000; ++rounds) {  // bounded: the order is small
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        bytes_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  // Joining before closing means the reader never polls or accepts on a descriptor that has
  // already been closed.
  ~OneShotListener() {
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Only the reader thread writes bytes_, so reading it after the join cannot race.
  std::string Received() {
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::string bytes_;
};

// A port on loopback nobody listens on.
uint16_t ClosedPort() {
  // Binding to port 0 gets a free port, and closing the socket leaves nothing listening on it, so
  // a connect there is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each test gets a fresh temp folder, a seed built over it, and a CSyncControl whose share finder
// knows only kGameId.
class SyncControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // g_events is global and outlives tests, so each test starts with it empty.
      g_events.clear();
    }
    // With 1024-byte blocks, 5000 bytes make 5 blocks (4 × 1024 = 4096 < 5000 ≤ 5120).
    WriteFile(dir / "game/a.bin", std::string(5000, 'a'));
    SeedPtr seed = CSeedInfo::Create();
    seed->SetGameId(kGameId);
    ASSERT_EQ(seed->GenSeed((dir / "game").string(), 1024, "a.bin", "", "Demo"), 0);
    std::vector<uint8_t> bytes;
    // The seed serialised here is also written to disk as kSeedStateFile; orders are expected to
    // carry exactly these bytes.
    ASSERT_EQ(seed->GenSeed(&bytes, true), 0);
    seedBytes.assign(bytes.begin(), bytes.end());
    WriteFile(dir / "game" / kSeedStateFile, seedBytes);
    share.dir = (dir / "game").string();
    share.seed = seed;
    node.SetHostValues(0, 0, &Record);
    SyncShareAccess access;
    // Lookups copy the fixture's share, so the state of the seed file on disk at call time is what
    // the sender sees.
    access.find = [this](uint32_t id, SyncShare* out) {
      if (id != kGameId) return false;
      *out = share;
      return true;
    };
    // The ids logged here show which calls asked for a repair.
    access.recordRepair = [this](uint32_t id) { repairs.push_back(id); };
    // control is built last, after node has its callback and access has both hooks.
    control = std::make_unique<CSyncControl>(node, std::move(access), nullptr);
  }

  TempDir dir;
  std::string seedBytes;
  SyncShare share;
  std::vector<uint32_t> repairs;
  // node is declared before control, so control is destroyed first while node still exists.
  CClientPeer node{"127.0.0.1"};
  std::unique_ptr<CSyncControl> control;
  // Bytes 1, 2 and 3 followed by 17 zeros; the deploy test's URL spells these same 20 bytes in
  // hex.
  const uint8_t hash[20] = {1, 2, 3};
};

TEST_F(SyncControlTest, AnOrderCarriesSeedPathLimitAndKey) {
  OneShotListener target;
  // A successful StartSyncGameTo returns 1. The limit 5000 travels as nParam1 and the key as
  // nParam2.
  EXPECT_EQ(control->StartSyncGameTo("127.0.0.1", target.port(), kGameId, hash, "D:\\games\\demo", 5000, kKey), 1);
  std::string wire = target.Received();
  RingBuffer buf;
  // The listener's raw bytes are parsed back into a CSyncToPacket to read what was on the wire.
  ASSERT_EQ(buf.Add(wire.data(), static_cast<uint32_t>(wire.size())), 0);
  auto order = tovrek::MakeRef<CSyncToPacket>();
  ASSERT_EQ(order->FromBuffer(buf), 0);
  EXPECT_EQ(order->nType, MESSAGE_SYNC_TO);
  EXPECT_EQ(order->nParam1, 5000u);
  EXPECT_EQ(order->nParam2, static_cast<uint32_t>(kKey));
  EXPECT_EQ(order->nGameId, kGameId);
  EXPECT_EQ(order->nSenderIp, 0x7F000001u);
  ASSERT_TRUE(order->Seed && order->Path);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(order->Seed->Data()), order->Seed->Length()), seedBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(order->Path->Data()), order->Path->Length()),
            "D:\\games\\demo");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, static_cast<uint32_t>(CMD_GAME_SYNC_SEND_OK));
  EXPECT_EQ(events[0].key, kKey);
}

// Every case returns -1 and raises exactly one SEND_ERR, whose 4 bytes hold a big-endian reason
// code.
TEST_F(SyncControlTest, SenderFailuresReportTheirCode) {
  struct Case {
    const char* name;
    uint32_t gameId;
    const uint8_t* hash;
    uint16_t port;
    uint32_t code;
  };
  const uint16_t closed = ClosedPort();
  // Each case also uses the closed port, yet only the second reports 2. So the share lookup (1)
  // and the hash check (4) happen before any connect is tried.
  const Case cases[] = {
      {"game not shared", kGameId + 1, hash, closed, 1},
      {"nobody listening", kGameId, hash, closed, 2},
      {"no hash", kGameId, nullptr, closed, 4},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Cleared for each case so each case sees only its own event.
      g_events.clear();
    }
    EXPECT_EQ(control->StartSyncGameTo("127.0.0.1", c.port, c.gameId, c.hash, "/games/demo", 0, kKey), -1) << c.name;
    auto events = Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].code, static_cast<uint32_t>(CMD_GAME_SYNC_SEND_ERR)) << c.name;
    ASSERT_EQ(events[0].data.size(), 4u);
    EXPECT_EQ(tee_get_be32(events[0].data.data()), c.code) << c.name;
  }
  // None of these failures asks for a repair, unlike a missing seed file.
  EXPECT_TRUE(repairs.empty());
}

// A shared game whose seed file is gone first asks the host for a repair, then fails with code 3.
TEST_F(SyncControlTest, AMissingSeedFileAsksForRepairBeforeTheFailure) {
  std::filesystem::remove(dir / "game" / kSeedStateFile);
  // The port is closed, but the code is 3 and not 2, so the seed file is checked before
  // connecting.
  EXPECT_EQ(control->StartSyncGameTo("127.0.0.1", ClosedPort(), kGameId, hash, "/games/demo", 0, kKey), -1);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, static_cast<uint32_t>(CMD_GAME_NEED_FIX));
  EXPECT_EQ(tee_get_be32(events[0].data.data()), kGameId);
  EXPECT_EQ(events[1].code, static_cast<uint32_t>(CMD_GAME_SYNC_SEND_ERR));
  EXPECT_EQ(tee_get_be32(events[1].data.data()), 3u);
  // recordRepair is called once, with the game id.
  EXPECT_EQ(repairs, (std::vector<uint32_t>{kGameId}));
}

// Unlike a sync order, a successful deploy send returns 0.
TEST_F(SyncControlTest, ADeployOrderCarriesTheUrlAndItsTargetMayReport) {
  OneShotListener target;
  // The 40 hex digits are the fixture's hash and "=31" is kGameId.
  const std::string url = "TOV://demo&5000&0102030000000000000000000000000000000000=31";
  EXPECT_EQ(control->StartDeployGameTo("127.0.0.1", target.port(), kGameId, hash, url.c_str(), kKey), 0);
  std::string wire = target.Received();
  RingBuffer buf;
  ASSERT_EQ(buf.Add(wire.data(), static_cast<uint32_t>(wire.size())), 0);
  auto request = tovrek::MakeRef<CDeployReqPacket>();
  ASSERT_EQ(request->FromBuffer(buf), 0);
  EXPECT_EQ(request->Data, url);
  EXPECT_EQ(request->nParam1, kGameId);
  EXPECT_EQ(request->nParam2, static_cast<uint32_t>(kKey));
  EXPECT_TRUE(node.IsDeployTarget(0x7F000001u));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, static_cast<uint32_t>(CMD_GAME_DEPLOY_SEND_OK));
}

// Replies are only forwarded to the host when they come from an address this node sent an order
// to.
TEST_F(SyncControlTest, RepliesReachTheHostOnlyFromATargetOfThisNode) {
  OneShotListener target;
  ASSERT_EQ(control->StartSyncGameTo("127.0.0.1", target.port(), kGameId, hash, "/g", 0, kKey), 1);
  target.Received();
  Events();  // the send's own report (278) comes from the callback thread: let it land first
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
  }
  // A bare reply: game id and key in the params, result code in nClientType.
  auto reply = [](uint16_t type, uint16_t result) {
    auto p = tovrek::MakeRef<CPacketBase>();
    p->nType = type;
    p->nParam1 = kGameId;
    p->nParam2 = static_cast<uint32_t>(kKey);
    p->nClientType = result;
    return p;
  };
  // stranger differs from targetAddr only in its IP address.
  const CInetAddr targetAddr(0x7F000001u, 5000);
  const CInetAddr stranger(0x7F000002u, 5000);
  // A reply from an address that was never ordered returns -1 and raises no event.
  EXPECT_EQ(control->HandlePacket(MESSAGE_SYNC_TO_NORMAL_ERR, reply(MESSAGE_SYNC_TO_NORMAL_ERR, 65431), nullptr,
                                  stranger),
            -1);
  control->HandlePacket(MESSAGE_SYNC_TO_NORMAL_ERR, reply(MESSAGE_SYNC_TO_NORMAL_ERR, 65431), nullptr, targetAddr);
  // Judging by the checks below, the first argument is the finished count (300) and the second the
  // total (1000).
  auto speed = tovrek::MakeRef<CSyncToSpeedPacket>(300, 1000);
  speed->nParam1 = kGameId;
  speed->nParam2 = static_cast<uint32_t>(kKey);
  control->HandlePacket(MESSAGE_SYNC_TO_SPEED, speed, nullptr, targetAddr);
  control->HandlePacket(MESSAGE_SYNC_TO_OK, reply(MESSAGE_SYNC_TO_OK, 0), nullptr, targetAddr);
  auto events = Events();
  // Three events arrive, in the order the packets were handled.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].code, static_cast<uint32_t>(CMD_SYNC_TO_NORMAL_ERR));
  // 6 bytes: the 4-byte game id followed by the 2-byte result.
  ASSERT_EQ(events[0].data.size(), 6u);
  EXPECT_EQ(tee_get_be32(events[0].data.data()), kGameId);
  EXPECT_EQ(tee_get_be16(events[0].data.data() + 4), 65431);
  EXPECT_EQ(events[1].code, static_cast<uint32_t>(CMD_GAME_SYNC_TO_SPEED));
  // 20 bytes: a 4-byte id, then the 8-byte total at offset 4, then the 8-byte finished count at
  // offset 12.
  ASSERT_EQ(events[1].data.size(), 20u);
  EXPECT_EQ(tee_get_be64(events[1].data.data() + 4), 1000u);  // total
  EXPECT_EQ(tee_get_be64(events[1].data.data() + 12), 300u);  // finished
  EXPECT_EQ(events[2].code, static_cast<uint32_t>(CMD_SYNC_TO_OK));
  for (const Event& e : events) EXPECT_EQ(e.key, kKey);
}

}  // namespace

namespace {

// NeedFix does both things the missing-seed path does: it logs the id through recordRepair and
// raises CMD_GAME_NEED_FIX with the id as 4 big-endian bytes.
TEST_F(SyncControlTest, UnreadableBlocksOfASenderListTheGameAndTellTheHost) {
  // What a block sender calls once it skipped blocks it could not read.
  control->Source().NeedFix(kGameId);
  EXPECT_EQ(repairs, (std::vector<uint32_t>{kGameId}));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, static_cast<uint32_t>(CMD_GAME_NEED_FIX));
  ASSERT_EQ(events[0].data.size(), 4u);
  EXPECT_EQ(tee_get_be32(events[0].data.data()), kGameId);
}

}  // namespace

namespace {

// A connection as the loop hands it over: accepted, non-blocking, on one end of a pair.
struct HandedConnection {
  // fds[0] becomes the accepted socket. fds[1] stays open as the target's end, so the sender never
  // reads EOF and keeps waiting.
  HandedConnection() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    // The Ref adopts the new CTcpSocket, which takes fds[0].
    socket = tovrek::Ref<CBaseSocket>::Adopt(new CTcpSocket(fds[0], nullptr, CInetAddr(), CInetAddr(),
                                                            CBaseSocket::kFlagsAccepted, -1, false));
    socket->SetState(CBaseSocket::kAccepted);
  }
  ~HandedConnection() { ::close(fds[1]); }  // fds[0] goes with the socket
  int fds[2] = {-1, -1};
  tovrek::Ref<CBaseSocket> socket;
};

}  // namespace

// Block transfers are jobs with a cap: past it a request is refused (its connection closed
// by the last holder), a finished job frees its place, and a stop ends them all.
TEST_F(SyncControlTest, BlockTransfersPastTheCapAreRefusedAndStopEndsThem) {
  // With a cap of 1, the second request below must be refused.
  control->Source().SetMaxSenders(1);
  const uint8_t ranges[8] = {0, 0, 0, 0, 0, 0, 0, 2};
  CRawDataPacket request(MESSAGE_BLOCK_REQUEST_ALL, hash, ranges, sizeof ranges);
  request.nParam1 = kGameId;
  request.nParam2 = 1;
  const CInetAddr from(0x7F000001, 5000);

  HandedConnection first, second;
  // The first request is taken and its sender stays running, because nothing ever answers on
  // fds[1].
  ASSERT_EQ(control->ProcessAllBlockRequest(first.socket, request, from), 0);
  EXPECT_EQ(control->Source().RunningSenders(), 1u) << "it waits for the target's last reports";
  // The refusal returns -1 and increments RefusedBusy.
  EXPECT_EQ(control->ProcessAllBlockRequest(second.socket, request, from), -1) << "one transfer at a time";
  EXPECT_EQ(control->Source().RefusedBusy(), 1u);
  const int flags = ::fcntl(first.fds[0], F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0) << "the handed-over socket was left non-blocking";

  const auto start = std::chrono::steady_clock::now();
  // Stop has to abort the sender still blocked on its silent peer, and leave no thread whose name
  // starts with "sync-".
  control->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "an abort ends it at once";
  EXPECT_EQ(control->Source().RunningSenders(), 0u);
  for (const std::string& name : node.Context().threads.Running()) {
    // rfind with position 0 only matches at the start, so this checks for the "sync-" prefix.
    EXPECT_NE(name.rfind("sync-", 0), 0u) << name << " still runs";
  }
}
