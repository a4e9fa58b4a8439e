#pragma once
// PeerRecord: the 24-byte peer record carried inside packets (identifier, then the public
// TCP, public UDP, private TCP and private UDP ports), and GuidRecord, its 16-byte
// identifier part. They are plain values in wire order so that the protocol layer can
// carry peers without depending on the node layer; the node's CPeerBase and CGuid read and
// write exactly these bytes (ToWire/FromWire bridge the two through a CBufferBase).
//
// Threads: value types.

#include <cstdint>
#include <string>

#include "protocol/wire_format.h"

struct GuidRecord {
  uint16_t reserved = 0;
  uint16_t isp = 0;
  uint16_t city = 0;
  uint16_t postcode = 0;
  uint32_t pubip = 0;  // host order
  uint32_t priip = 0;  // host order

  // 32 upper-case hex digits, field by field (the identifier's text form).
  std::string ToText() const;
  void ToWire(uint8_t out[tovrek::wire::kGuidLen]) const;
  static GuidRecord FromWire(const uint8_t in[tovrek::wire::kGuidLen]);
  bool operator==(const GuidRecord&) const = default;
};

struct PeerRecord {
  GuidRecord guid;
  uint16_t pubTcpPort = 0;
  uint16_t pubUdpPort = 0;
  uint16_t priTcpPort = 0;
  uint16_t priUdpPort = 0;

  void ToWire(uint8_t out[tovrek::wire::kPeerRecordLen]) const;
  static PeerRecord FromWire(const uint8_t in[tovrek::wire::kPeerRecordLen]);
  bool operator==(const PeerRecord&) const = default;
};
