#pragma once
// Shared pieces of the member and partner tests: a node stand-in that keeps every packet it
// is asked to send (so a test can read it or hand it to another node), an owner stand-in,
// and one peer's swarm pieces (members and partners, no buffer manager) wired through a
// SwarmParts record, with a fixed random seed.

#include <memory>
#include <string>
#include <vector>

#include "node/peer_wire.h"
#include "support/fake_node_services.h"
#include "swarm/engine_random.h"
#include "swarm/member_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/swarm_parts.h"

// A namespace of its own: other swarm fixtures have stand-ins of the same names.
namespace tovrek::test::members {

class CapturingNode : public FakeNodeServices {
 public:
  struct Packet {
    tovrek::Ref<CPacketBase> packet;
    CInetAddr to;
    int protocol;
  };
  int SendPacket(tovrek::Ref<CPacketBase> packet, const CInetAddr& to, int protocol) override {
    if (!packet) return -1;
    packets.push_back({packet, to, protocol});
    return FakeNodeServices::SendPacket(std::move(packet), to, protocol);
  }
  PeerRecord OwnRecord() override { return self; }

  // Packets of one type, in sending order.
  template <class T>
  std::vector<T*> Of(uint16_t type) {
    std::vector<T*> out;
    for (auto& p : packets) {
      if (p.packet->nType == type) out.push_back(dynamic_cast<T*>(p.packet.get()));
    }
    return out;
  }
  size_t Count(uint16_t type) const {
    size_t n = 0;
    for (const auto& p : packets) n += p.packet->nType == type;
    return n;
  }

  PeerRecord self{};
  std::vector<Packet> packets;
};

class FakeSwarmOwner : public ISwarmOwner {
 public:
  const std::string& GetSaveDir() const override { return dir_; }
  uint32_t GetGameId() const override { return gameId; }
  void GetGameHash(uint8_t out[20]) const override {
    for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(i + 1);
  }
  void SetGameHash(const uint8_t*) override {}
  void SetBlkCount(uint32_t) override {}
  int32_t GetCheckMode() const override { return 0; }
  uint32_t GetStatus() const override { return status; }
  void SetStatus(uint32_t s) override { status = s; }
  int DownLoadGameSeed() override { return -1; }
  int GetPeerListFromTracker() override {
    ++trackerCalls;
    return 0;
  }
  bool IsShare() const override { return share; }

  uint32_t gameId = 7;
  uint32_t status = kStatusDownloading;
  bool share = false;
  int trackerCalls = 0;

 private:
  std::string dir_ = "game";
};

// A peer record at 10.0.<n>.1 with its identifier fields; `isp` etc. default from n.
inline PeerRecord MakePeer(uint32_t n, uint16_t isp = 1, uint16_t city = 1, uint16_t postcode = 1,
                           uint16_t kind = 0) {
  PeerRecord r;
  r.guid.reserved = kind;
  r.guid.isp = isp;
  r.guid.city = city;
  r.guid.postcode = postcode;
  r.guid.pubip = 0x0A000001u + (n << 8);
  r.guid.priip = r.guid.pubip;
  r.pubTcpPort = static_cast<uint16_t>(6010 + n);
  r.priTcpPort = r.pubTcpPort;
  r.pubUdpPort = static_cast<uint16_t>(6000 + n);
  r.priUdpPort = r.pubUdpPort;
  return r;
}

inline CInetAddr UdpOf(const PeerRecord& r) { return CInetAddr(r.guid.pubip, r.pubUdpPort); }

// One peer's member and partner managers.
struct SwarmPeer {
  explicit SwarmPeer(const PeerRecord& self, uint32_t seed = 12345) : random(seed) {
    node.self = self;
    parts.node = &node;
    parts.owner = &owner;
    members = std::make_unique<CMemberManager>(&parts, &random);
    partners = std::make_unique<CPartnerManager>(&parts, &random);
    parts.members = members.get();
    parts.partners = partners.get();
  }
  CGuid Id() const { return FromGuidRecord(node.self.guid); }

  CapturingNode node;
  FakeSwarmOwner owner;
  CEngineRandom random;
  SwarmParts parts;
  std::unique_ptr<CMemberManager> members;
  std::unique_ptr<CPartnerManager> partners;
};

}  // namespace tovrek::test::members
