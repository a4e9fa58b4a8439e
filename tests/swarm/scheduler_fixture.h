#pragma once
// Scheduler tests: a game of N blocks with a chosen bitmap, a node that keeps the request
// packets it is given, an owner with a switchable broken-address answer, a fake partner
// set, the manual clock and a fixed random seed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "content/buffer_snapshot.h"
#include "node/speed_limiter.h"
#include "protocol/data_packets.h"
#include "protocol/message_type.h"
#include "runtime/console_sink.h"
#include "support/fake_node_services.h"
#include "support/fake_partner_set.h"
#include "support/manual_clock.h"
#include "swarm/engine_random.h"
#include "swarm/scheduler.h"
#include "swarm/swarm_parts.h"

namespace tovrek::test::sched {

class SchedulerGame : public ISchedulerGame {
 public:
  // `blocks` blocks of `blockLen` bytes, all missing.
  void Make(uint32_t blocks, uint32_t blockLen) {
    bitmap.Set(0, blocks, nullptr);
    len = blockLen;
  }
  bool Ready() const override { return ready; }
  const CBufferSnapshot* Bitmap() const override { return bitmap.Empty() || !hasBitmap ? nullptr : &bitmap; }
  uint32_t BlockLength(uint32_t blk) const override { return bitmap.InWindow(blk) ? len : 0; }

  CBufferSnapshot bitmap;
  uint32_t len = 0;
  bool ready = true;
  bool hasBitmap = true;
};

class SchedulerNode : public FakeNodeServices {
 public:
  struct Request {
    tovrek::Ref<CDataPktReqPacket> packet;
    CInetAddr to;
    int protocol;
  };
  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    if (packet && packet->nType == TEE_PEER_DATA_REQ_PKT) {
      requests.push_back({tovrek::Ref<CDataPktReqPacket>::Share(static_cast<CDataPktReqPacket*>(packet.get())), to,
                          protocol});
    }
    return FakeNodeServices::SendPacket(std::move(packet), to, protocol);
  }
  PeerRecord OwnRecord() override {
    PeerRecord r;
    r.guid.isp = 1;
    r.guid.city = 2;
    r.guid.postcode = 3;
    r.guid.pubip = FakePartnerSet::OwnPubIp();
    r.guid.priip = 0x0A0001FFu;
    return r;
  }
  std::vector<Request> requests;
};

class SchedulerOwner : public ISwarmOwner {
 public:
  const std::string& GetSaveDir() const override { return dir_; }
  uint32_t GetGameId() const override { return 77; }
  void GetGameHash(uint8_t out[20]) const override {
    for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(i);
  }
  void SetGameHash(const uint8_t*) override {}
  void SetBlkCount(uint32_t) override {}
  int32_t GetCheckMode() const override { return 0; }
  uint32_t GetStatus() const override { return kStatusDownloading; }
  void SetStatus(uint32_t) override {}
  int DownLoadGameSeed() override { return -1; }
  bool IsAddrAvailable(const CInetAddr&, bool) const override { return addrAvailable; }

  bool addrAvailable = true;

 private:
  std::string dir_ = "game";
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : clock(100000), random(12345) {
    parts.node = &node;
    parts.owner = &owner;
    // These tests pin the tick policy and the client type's bandwidth; the pipelining
    // tests switch it on themselves.
    node.Context().swarm.pipeline.store(false);
    node.Context().swarm.lanAtLinkRate.store(false);
    scheduler = std::make_unique<CScheduler>(&parts, &partners, &random, &game);
  }
  ~SchedulerTest() override {
    tovrek::ConsoleSetWriter(nullptr);
    tovrek::ConsoleSetOpen(false);
  }

  // One scheduler tick, 200 ms after the previous one.
  int Tick() {
    clock.Advance(200);
    return scheduler->Maintain();
  }
  // Traces this game's scheduling into `console`.
  void TraceConsole() {
    node.Context().shell.showSchGame.store(owner.GetGameId());
    tovrek::ConsoleSetWriter([this](tovrek::ConsoleStream, std::string_view text) { console += text; });
    tovrek::ConsoleSetOpen(true);
  }
  // Requests sent to `p` so far.
  size_t RequestsTo(const CPeerPartner* p) const {
    size_t n = 0;
    for (const auto& r : node.requests) {
      if (r.to.GetIp() == p->GetGuid().priip) ++n;
    }
    return n;
  }
  // A partner whose ability gives it `budget` bytes per tick.
  CPeerPartner* AddPartner(uint32_t n, uint32_t blocks, uint32_t budget, bool server = false) {
    CPeerPartner* p = partners.Add(n, blocks, server, clock.now());
    p->InitAbility(node.Context().linkBandwidth.load());
    p->SetAbility(budget * 5);
    return p;
  }

  ManualClock clock;
  CEngineRandom random;
  SchedulerNode node;
  SchedulerOwner owner;
  FakePartnerSet partners;
  SchedulerGame game;
  SwarmParts parts;
  std::unique_ptr<CScheduler> scheduler;
  std::string console;
};

}  // namespace tovrek::test::sched
