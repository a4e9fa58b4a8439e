#pragma once
// Bridges between the node's identity types (CGuid, CPeerBase) and the plain records that
// packets carry (GuidRecord, PeerRecord). Same fields, same order; pure value conversions.

#include "node/guid.h"
#include "node/peer_base.h"
#include "protocol/peer_record.h"

GuidRecord ToGuidRecord(const CGuid& guid);
CGuid FromGuidRecord(const GuidRecord& record);
PeerRecord ToPeerRecord(const CPeerBase& peer);
