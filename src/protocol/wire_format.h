#pragma once
// Layout constants of the packet protocol, shared with every node already deployed.
// Integers travel big-endian (64-bit ones too); the one exception is the game hash's last
// four bytes, which ride reversed in the header's nHashTail word (see PacketHeader).

#include <cstdint>

namespace tovrek::wire {

// Header: offsets from the first byte of a packet.
constexpr uint32_t kHeaderLen = 48;
constexpr uint32_t kOffParam1 = 0;
constexpr uint32_t kOffParam2 = 4;
constexpr uint32_t kOffReserved = 8;
constexpr uint32_t kOffHashTail = 12;
constexpr uint32_t kOffMagic = 16;
constexpr uint32_t kOffVersion = 18;
constexpr uint32_t kOffLength = 20;
constexpr uint32_t kOffClientType = 24;
constexpr uint32_t kOffType = 26;
constexpr uint32_t kOffTaskId = 28;
constexpr uint32_t kOffHashHead = 32;

constexpr uint32_t kHashLen = 20;      // game hash (SHA-1 size)
constexpr uint32_t kHashHeadLen = 16;  // bytes 0-15 ride at kOffHashHead, 16-19 in nHashTail

constexpr uint16_t kMagic = 0x1234;    // in every packet sent
constexpr uint16_t kVersion = 1;
// What a packet built for receiving holds until FromBuffer overwrites it.
constexpr uint16_t kUnparsedMagic = 0x1233;
constexpr uint16_t kUnparsedVersion = 0;

constexpr uint16_t kDefaultClientType = 0x1132;  // node <-> tracker and node <-> server

// Destination task numbers (nTaskId).
constexpr uint32_t kTaskGame = 0x100;          // routed by GameHash at the receiver
constexpr uint32_t kTaskTracker = 0x200;
constexpr uint32_t kTaskClient = 0x201;        // the node's own task; every other number too
constexpr uint32_t kTaskTrackerAlt = 0x203;
constexpr uint32_t kTaskStorage = 0x301;
constexpr uint32_t kTaskStorageList = 0x304;

// A TCP frame declaring more than this is a lie (the largest real packets carry one block
// or one seed) and closes the connection before its bytes pile up.
constexpr uint32_t kMaxTcpPacketLen = 64u << 20;
// UDP datagrams are received into an area this large; longer than kUdpMtu is reported.
constexpr uint32_t kUdpRecvArea = 2048;
constexpr uint32_t kUdpMtu = 1500;

// Peer identity records inside packets.
constexpr uint32_t kGuidLen = 16;
constexpr uint32_t kPeerRecordLen = 24;

}  // namespace tovrek::wire
