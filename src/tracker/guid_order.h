#pragma once
// GuidOrder: the identifier order of CGuid::operator< (carrier, postcode, city, public
// address, private address, reserved word), as an inline comparator for the peer table's
// maps. A join walks a channel and looks up 50 peers in a table of thousands; with the
// out-of-line operator most of a join's time went into compare calls. The six fields,
// taken in that order, pack into two 64-bit words that compare the same way.
//
// Threads: a stateless value.

#include <cstdint>

#include "node/guid.h"

struct GuidOrder {
  static constexpr uint64_t High(const CGuid& g) {
    return uint64_t{g.isp} << 48 | uint64_t{g.postcode} << 32 | uint64_t{g.city} << 16 | g.pubip >> 16;
  }
  static constexpr uint64_t Low(const CGuid& g) {
    return uint64_t{g.pubip & 0xFFFFu} << 48 | uint64_t{g.priip} << 16 | g.reserved;
  }
  bool operator()(const CGuid& a, const CGuid& b) const noexcept {
    const uint64_t ha = High(a), hb = High(b);
    return ha != hb ? ha < hb : Low(a) < Low(b);
  }
};
