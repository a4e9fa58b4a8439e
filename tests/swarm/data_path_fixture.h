#pragma once
// A game's swarm pieces wired as a download task wires them (buffer manager, members,
// partners, scheduler) on a stand-in node that keeps every packet sent, plus a small game
// on disk. Tests of the data path build one rig per side of a transfer.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "content/seed_info.h"
#include "node/guid.h"
#include "node/peer_base.h"
#include "protocol/data_packets.h"
#include "runtime/tee_clock.h"
#include "support/fake_node_services.h"
#include "support/temp_dir.h"
#include "swarm/engine_random.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/member_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/scheduler.h"
#include "swarm/swarm_parts.h"

namespace tovrek::test::datapath {

// Keeps every packet sent; tests pick them by class.
class RecordingNode : public FakeNodeServices {
 public:
  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back({packet, to});
    }
    return FakeNodeServices::SendPacket(std::move(packet), to, protocol);
  }
  PeerRecord OwnRecord() override { return self; }
  template <class T>
  std::vector<tovrek::Ref<T>> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<tovrek::Ref<T>> out;
    for (auto& [p, to] : packets_) {
      if (auto* t = dynamic_cast<T*>(p.get())) out.push_back(tovrek::Ref<T>::Share(t));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
  }
  // Who this node is in the packets it sends.
  PeerRecord self{};

 private:
  std::mutex mutex_;
  std::vector<std::pair<tovrek::Ref<CPacketBase>, CInetAddr>> packets_;
};

class FakeSwarmOwner : public ISwarmOwner {
 public:
  FakeSwarmOwner(std::string dir, uint32_t gameId) : dir_(std::move(dir)), gameId_(gameId) {}
  const std::string& GetSaveDir() const override { return dir_; }
  uint32_t GetGameId() const override { return gameId_; }
  void GetGameHash(uint8_t out[20]) const override { std::memcpy(out, hash, 20); }
  void SetGameHash(const uint8_t h[20]) override { std::memcpy(hash, h, 20); }
  void SetBlkCount(uint32_t count) override { blkCount = count; }
  int32_t GetCheckMode() const override { return kCheckTrust; }
  uint32_t GetStatus() const override { return status; }
  void SetStatus(uint32_t s) override { status = s; }
  int DownLoadGameSeed() override { return -1; }

  uint8_t hash[20] = {};
  uint32_t blkCount = 0;
  uint32_t status = kStatusInitialize;

 private:
  std::string dir_;
  uint32_t gameId_;
};

// A game directory with `files`; the seed's bytes (game id `gameId`).
inline std::vector<uint8_t> MakeGameDir(const std::filesystem::path& dir,
                                        const std::map<std::string, std::string>& files, uint32_t blockSize,
                                        uint32_t gameId) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : files) WriteFile(dir / name, bytes);
  SeedPtr seed = CSeedInfo::Create();
  EXPECT_EQ(seed->GenSeed(dir.string(), blockSize, "game.exe", "", "Game"), 0);
  seed->SetGameId(gameId);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(seed->GenSeed(&bytes, true), 0);
  return bytes;
}

inline std::string Pattern(size_t len, char seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 1024);
  return s;
}

// One side of a transfer: the pieces of a task over `dir`.
struct SwarmRig {
  SwarmRig(RecordingNode& n, const std::string& dir, uint32_t gameId)
      : node(n),
        owner(dir, gameId),
        parts{&n, &owner, &buffer, &members, &partners, &scheduler},
        buffer(&owner),
        members(&parts, &random),
        partners(&parts, &random),
        scheduler(&parts, &partners, &random) {
    buffer.SetSwarmParts(&parts);
    // The tick policy unless a test asks for pipelining.
    n.Context().swarm.pipeline.store(false);
  }
  ~SwarmRig() { partners.ReleasePartners(); }

  // Takes the seed as a name server would send it.
  void TakeSeed(const std::vector<uint8_t>& seedBytes) {
    std::memcpy(owner.hash, seedBytes.data() + seedBytes.size() - 20, 20);
    ASSERT_EQ(buffer.ProcessGameSeed(seedBytes.data(), seedBytes.size()), 0);
  }

  // A partner whose identifier carries `ip` (host order) and that is reached at ip:port.
  CPeerPartner* AddPartner(uint32_t ip, uint16_t port) {
    CGuid guid(1, 2, 3, 4, ip, ip);
    CPeerBase peer(guid, port + 10, port, port + 10, port);
    auto p = std::make_unique<CPeerPartner>(peer, CInetAddr(ip, port), tee_get_tick_count());
    CPeerPartner* raw = p.get();
    EXPECT_EQ(partners.AdoptPartner(std::move(p)), 0);
    return raw;
  }
  static GuidRecord RecordOf(uint32_t ip) { return GuidRecord{1, 2, 3, 4, ip, ip}; }

  RecordingNode& node;
  FakeSwarmOwner owner;
  CEngineRandom random{7};
  SwarmParts parts;
  GameBufferManager buffer;
  CMemberManager members;
  CPartnerManager partners;
  CScheduler scheduler;
};

}  // namespace tovrek::test::datapath
