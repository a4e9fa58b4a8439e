#pragma once
// A partner set for scheduler tests: partners made on the spot with a chosen identifier,
// kind and buffer map, kept in the same map type the partner manager uses.

#include <cstdint>
#include <memory>

#include "node/guid.h"
#include "node/peer_base.h"
#include "swarm/peer_member.h"
#include "swarm/peer_partner.h"

namespace tovrek::test {

class FakePartnerSet : public IPartnerSet {
 public:
  const PartnerMap& Partners() const override { return partners_; }

  // A peer (or server) partner numbered `n`: its identifier differs from the node's own
  // (carrier 1, public address 10.0.0.1) only in the private address, so it counts as on
  // the same LAN. Its buffer map covers `blocks` slots, all present.
  CPeerPartner* Add(uint32_t n, uint32_t blocks, bool server = false, uint32_t now = 0) {
    CGuid id(server ? kServerIdKind : 0, 1, 2, 3, OwnPubIp(), 0x0A000100u + n);
    CPeerBase base(id, static_cast<uint16_t>(7000 + n), static_cast<uint16_t>(6000 + n),
                   static_cast<uint16_t>(7000 + n), static_cast<uint16_t>(6000 + n));
    CInetAddr contact(id.priip, static_cast<uint16_t>(server ? 7000 + n : 6000 + n));
    if (server) contact.SetTcp();
    auto p = std::make_unique<CPeerPartner>(base, contact, now);
    if (blocks) {
      p->BufferMap().Set(0, blocks, nullptr);
      for (uint32_t i = 0; i < blocks; ++i) p->BufferMap().SetBit(i);
    }
    CPeerPartner* raw = p.get();
    partners_[id] = std::move(p);
    return raw;
  }
  // A partner built by the test, with its buffer map covering `blocks` slots.
  CPeerPartner* Insert(std::unique_ptr<CPeerPartner> p, uint32_t blocks) {
    p->BufferMap().Set(0, blocks, nullptr);
    for (uint32_t i = 0; i < blocks; ++i) p->BufferMap().SetBit(i);
    CPeerPartner* raw = p.get();
    partners_[raw->GetGuid()] = std::move(p);
    return raw;
  }
  void Remove(const CPeerPartner* p) { partners_.erase(p->GetGuid()); }

  static constexpr uint32_t OwnPubIp() { return 0x0A000001u; }

 private:
  PartnerMap partners_;
};

}  // namespace tovrek::test
