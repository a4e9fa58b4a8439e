/*
 * Each Row pairs a sender-side builder, a default-constructed receiver of the same class, a
 * factory mask and hand-written hex text, and Rows() holds one row per body class in a single
 * static table. Bytes() turns the text into wire bytes and Wire() encodes a packet, so a test can
 * compare the two directly. The G_ macros are pasted by string-literal concatenation into each
 * row's text, and Hash(), Guid(), Peer() and Peer2() supply the values those macros spell out. The
 * rows are meant to be read against the fixed header layout that every hex string starts with.
 */
#pragma once
// One valid packet of every body class: how a sender builds it, and the exact bytes it
// must put on the wire. The bytes are written by hand from the layouts (header words, then
// body fields in order), never produced by the code under test. Shared by the golden,
// truncation and factory tests.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "protocol/data_packets.h"
#include "protocol/member_packets.h"
#include "protocol/seed_packets.h"
#include "protocol/sync_packets.h"
#include "protocol/tracker_packets.h"
#include "protocol/traversal_packets.h"

namespace golden {

using tovrek::MakeRef;
using tovrek::Ref;

// Game hash 00 01 .. 13: bytes 0-15 ride at offset 32, bytes 19..16 at offset 12.
#define G_TAIL "13121110"
// The first 16 hash bytes in order, which fill header offsets 32 to 47 when a packet carries
// Hash().
#define G_HEAD "000102030405060708090A0B0C0D0E0F"
// The full 20 hash bytes in order, used where a body repeats the hash after the header copy.
#define G_HASH "000102030405060708090A0B0C0D0E0F10111213"
// Packets built without a hash leave both header slots zero, so their rows use these zero forms of
// G_TAIL and G_HEAD.
#define G_ZERO_TAIL "00000000"
#define G_ZERO_HEAD "00000000000000000000000000000000"
// reserved 0, isp 1, city 0x0123, postcode 0xAB, public 10.1.2.3, private 192.168.0.5
#define G_GUID "0000 0001 0123 00AB 0A010203 C0A80005 "
// G_GUID, then public TCP 10000, public UDP 10001, private TCP 10010, private UDP 10011
#define G_PEER G_GUID "2710 2711 271A 271B "
// reserved 0, isp 0, city 2, postcode 3, 127.0.0.2 twice, ports 1 2 3 4
#define G_PEER2 "0000 0000 0002 0003 7F000002 7F000002 0001 0002 0003 0004 "
// Header tail after nLength: magic 0x1234 and version 1 come before it.
#define G_MV "1234 0001 "

// Returns shared static storage rather than a copy. Each call rewrites the same 20 bytes with
// 0..19, so any change a caller made to them is undone by the next call.
inline const uint8_t* Hash() {
  static uint8_t h[20];
  for (int i = 0; i < 20; ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

// The field order matches the G_GUID text byte for byte, so encoding this record must yield
// exactly G_GUID.
inline GuidRecord Guid() { return GuidRecord{0, 1, 0x0123, 0x00AB, 0x0A010203, 0xC0A80005}; }
// The ports are the G_PEER words in decimal: 10000 is 0x2710, 10001 is 0x2711, 10010 is 0x271A and
// 10011 is 0x271B.
inline PeerRecord Peer() { return PeerRecord{Guid(), 10000, 10001, 10010, 10011}; }
// A second, different peer, so that a two-entry list proves each entry is written from its own
// record.
inline PeerRecord Peer2() { return PeerRecord{GuidRecord{0, 0, 2, 3, 0x7F000002, 0x7F000002}, 1, 2, 3, 4}; }

// Only s.size() bytes are added, with no terminator, so Ring("hello") puts exactly the five bytes
// 68656C6C6F into the body.
inline Ref<RingBuffer> Ring(const std::string& s) {
  Ref<RingBuffer> r = MakeRef<RingBuffer>();
  r->Add(s.data(), static_cast<uint32_t>(s.size()));
  return r;
}

// Any character that is not a hex digit is skipped, which is why the row strings can use spaces
// freely. Digits are paired high nibble first, so "00AB" gives {0x00, 0xAB}, and a trailing odd
// nibble is dropped without error.
inline std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (const char* p = hex; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else continue;
    // A value in hi means half a byte is waiting; -1 marks that no nibble is pending.
    if (hi < 0) {
      hi = v;
    } else {
      // For 'C' then '0', hi is 12 and v is 0, giving 0xC0. hi then goes back to -1 for the next
      // pair.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// This is a bitmask: kBoth is kNode | kTracker, and tests use row.factories & which to ask whether
// one factory should accept the row. kNone rows must be refused by both factories.
enum Factories { kNone = 0, kNode = 1, kTracker = 2, kBoth = 3 };

struct Row {
  const char* name;
  std::function<Ref<CPacketBase>()> build;  // the sender's packet
  std::function<Ref<CPacketBase>()> blank;  // a receiving object of the same class
  const char* className;
  int factories;
  const char* hex;
};

// Default-constructs the receiving form of T and converts it to a Ref<CPacketBase>, so a row can
// name its class without writing a lambda.
template <class T>
Ref<CPacketBase> Blank() {
  return MakeRef<T>();
}

// The table is a function-local static, built once on first call, so the returned reference stays
// valid for the whole run. Each hex string reads: nParam1, nParam2 and nReserved words, the hash
// tail, magic and version, then nLength, client type, message type and task id, then the hash
// head, then the body. For example, the Reg row declares 0x38 = 56, which is the 48 header bytes
// plus the 8 body bytes C0A80005 271A 271B.
inline const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"Reg", [] { return MakeRef<CRegPacket>(0xC0A80005, 10010, 10011, 2); }, Blank<CRegPacket>, "CRegPacket",
       kTracker,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "00000038 0002 1101 00000200" G_ZERO_HEAD
       "C0A80005 271A 271B"},
      {"RegAck", [] { return MakeRef<CRegAckPacket>(TEE_PEER_REG_ACK, Guid(), 10000, 10001, 60, 1, 2, 3); },
       Blank<CRegAckPacket>, "CRegAckPacket", kNode,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "0000004C 1132 1102 00000201" G_ZERO_HEAD G_GUID
       "2710 2711 003C 0001 0002 0003"},
      {"TrackerRegAck", [] { return MakeRef<CRegAckPacket>(TEE_TRACKER_REG_ACK, Guid(), 0, 10001, 30); },
       Blank<CRegAckPacket>, "CRegAckPacket", kTracker,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "0000004C 1132 1129 00000200" G_ZERO_HEAD G_GUID
       "0000 2711 001E 0000 0000 0000"},
      {"KeepAlive", [] { return MakeRef<CPeerKeepAlivePacket>(Peer(), 60, 2); }, Blank<CPeerKeepAlivePacket>,
       "CPacketBase", kTracker,
       "00000753 00000000 00000000" G_ZERO_TAIL G_MV "0000004C 0002 1205 00000203" G_ZERO_HEAD G_PEER "0000003C"},
      {"JoinLeft", [] { return MakeRef<CPeerJoinGamePacket>(TEE_PEER_JOIN_LEFT_REQ, Peer(), 7, Hash()); },
       Blank<CPeerJoinGamePacket>, "CPacketBase", kTracker,
       "00000753 00000000 00000000" G_TAIL G_MV "00000060 1132 1203 00000203" G_HEAD G_PEER "00000007" G_HASH},
      {"IdentityReq", [] { return MakeRef<CPeerRequestPacket>(TEE_PEER_IDENTITY_REQ, Hash(), Peer()); },
       Blank<CPeerRequestPacket>, "CPeerRequestPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000048 0000 1406 00000100" G_HEAD G_PEER},
      {"Leave", [] { return MakeRef<CPeerRequestPacket>(TEE_PEER_LEAVE_REQ, Hash(), Peer()); },
       Blank<CPeerRequestPacket>, "CPeerRequestPacket", kTracker,
       "00000000 00000000 00000000" G_TAIL G_MV "00000048 0000 1206 00000203" G_HEAD G_PEER},
      {"SpeedReport",
       [] {
         // The two 64-bit arguments go out as eight big-endian bytes each. The declared length is
         // 0x86 = 134: 48 header bytes plus a body of 24 (peer) + 8 + 20 (hash) + 2 + 4 + 4 + 8 +
         // 8 + 8 = 86.
         return MakeRef<CPeerSpeedPacket>(TEE_PEER_REPORT_SEEPD, Peer(), 0x0000000100000002ull, Hash(), 3, 4, 5,
                                          0x0000000600000007ull, 0x0000000800000009ull, 0x0A0B0C0D0E0F1011ull, 1);
       },
       Blank<CPeerSpeedPacket>, "CPeerSpeedPacket", kBoth,
       "00000753 00000000 00000000" G_TAIL G_MV "00000086 0001 120C 00000203" G_HEAD G_PEER "0000000100000002" G_HASH
       "0003 00000004 00000005 0000000600000007 0000000800000009 0A0B0C0D0E0F1011"},
      {"SeedList",
       [] {
         // The count word 00000002 leads the body, and each game is a 4-byte id followed by 20
         // hash bytes, giving 48 + 4 + 2 * 24 = 100 = 0x64.
         auto p = MakeRef<CSeedListPacket>(STORAGE_NETBAR_FINISHEDGAME_LIST, 2);
         uint8_t aa[20];
         std::memset(aa, 0xAA, sizeof aa);
         p->AddGame(9, aa);  // kept ordered by id
         p->AddGame(7, Hash());
         uint8_t addr[20] = {0xC0, 0xA8, 0x00, 0x05, 0x27, 0x1A, 0x27, 0x1B};
         // Bytes 0 to 15 of this array fill the header head slot, so the address and ports appear
         // at offset 32 followed by eight zero bytes. Bytes 16 to 19 are zero, which leaves the
         // tail word at G_ZERO_TAIL.
         p->SetGameHash(addr);
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CSeedListPacket>, "CPacketBase", kTracker,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "00000064 0002 230D 00000203"
       "C0A80005 271A 271B 0000000000000000"
       "00000002 00000007" G_HASH "00000009 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"TrackerAlive", [] { return MakeRef<CTrackerAlivePacket>(Guid(), 100, 200); }, Blank<CTrackerAlivePacket>,
       "CTrackerAlivePacket", kTracker,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "00000048 1132 112A 00000203" G_ZERO_HEAD G_GUID
       "00000064 000000C8"},
      {"NatReq", [] { return MakeRef<CNatTransReqPkt>(0x0A010203, 10001, 0x7F000002, 2); }, Blank<CNatTransReqPkt>,
       "CPacketBase", kTracker,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "0000003C 1132 1501 00000203" G_ZERO_HEAD
       "0A010203 2711 7F000002 0002"},
      {"NatCmd", [] { return MakeRef<CNatTransCmdPkt>(0x0A010203, 10001); }, Blank<CNatTransCmdPkt>, "CPacketBase",
       kNode,
       "00000000 00000000 00000000" G_ZERO_TAIL G_MV "00000036 1132 1502 00000100" G_ZERO_HEAD "0A010203 2711"},
      {"Ping", [] { return MakeRef<CPeerPingPongPacket>(TEE_PEER_PING, Hash(), 1234, 16, 8, Peer()); },
       Blank<CPeerPingPongPacket>, "CPeerPingPongPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000054 0000 1401 00000100" G_HEAD
       "000004D2 00000010 00000008" G_PEER},
      {"Gossip", [] { return MakeRef<CPeerGossipPacket>(Hash(), 6, 32, 4, Peer()); }, Blank<CPeerGossipPacket>,
       "CPeerGossipPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000054 0000 1403 00000100" G_HEAD
       "00000006 00000020 00000004" G_PEER},
      {"IdentityAck", [] { return MakeRef<CPeerPartnerIdentityAckPacket>(Hash(), 1, Peer()); },
       Blank<CPeerPartnerIdentityAckPacket>, "CPeerPartnerIdentityAckPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000049 0000 1407 00000100" G_HEAD "01" G_PEER},
      {"PartnerCancel", [] { return MakeRef<CReqBasePacket>(Guid(), 0x100, Hash()); }, Blank<CReqBasePacket>,
       "CReqBasePacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000040 0000 1408 00000100" G_HEAD G_GUID},
      {"MemberAck",
       [] {
         // The peer count is written as a 16-bit word (0002) ahead of the two 24-byte peers, so
         // the length is 48 + 2 + 24 + 24 = 98 = 0x62.
         auto p = MakeRef<CPeerListPacket>(TEE_PEER_MEMBER_ACK, Hash());
         p->AddPeer(Peer());
         p->AddPeer(Peer2());
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CPeerListPacket>, "CPeerListPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000062 0000 1405 00000100" G_HEAD "0002" G_PEER G_PEER2},
      {"BufferMapReq", [] { return MakeRef<CBMReqPacket>(Hash(), 8); }, Blank<CBMReqPacket>, "CBMReqPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000034 0000 1315 00000100" G_HEAD "00000008"},
      {"BufferMap",
       [] {
         // The map bytes follow a 16-bit byte count, so the body is GUID 16 + 4 + 4 + 2 + 2 = 28,
         // and 48 + 28 = 76 = 0x4C.
         const uint8_t map[2] = {0xF0, 0xA5};
         return MakeRef<CBMPacket>(Hash(), Guid(), 8, 12, map, 2);
       },
       Blank<CBMPacket>, "CBMPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "0000004C 0000 131A 00000100" G_HEAD G_GUID
       "00000008 0000000C 0002 F0A5"},
      {"SlotReq",
       [] {
         // Each item is two 16-bit words after the 16-bit item count, giving 48 + 16 + 4 + 2 + 2 *
         // 4 = 78 = 0x4E.
         auto p = MakeRef<CDataSlotReqPacket>(Hash(), Guid(), 100);
         p->AddItem(0, 1);
         p->AddItem(3, 0);
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CDataSlotReqPacket>, "CDataSlotReqPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "0000004E 0000 130A 00000100" G_HEAD G_GUID
       "00000064 0002 0000 0001 0003 0000"},
      {"PktReq",
       [] {
         // The second item has an empty list, so it writes only its id, its flag word and a zero
         // word. The total is 48 + 16 + 2 + 16 + 8 = 90 = 0x5A.
         auto p = MakeRef<CDataPktReqPacket>(Hash(), Guid());
         p->AddItem(5, 1, {0, 3, 7, 9});
         p->AddItem(6, 0, {});
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CDataPktReqPacket>, "CPacketBase", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "0000005A 0000 130B 00000100" G_HEAD G_GUID "0002"
       "00000005 0001 0002 0000 0003 0007 0009"
       "00000006 0000 0000"},
      {"Data",
       [] {
         // The four payload bytes come after a 16-bit length 0004, giving 48 + 4 + 2 + 2 + 2 + 4 =
         // 62 = 0x3E.
         const uint8_t bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
         return MakeRef<CDataPacket>(Hash(), 5, 2, bytes, 4);
       },
       Blank<CDataPacket>, "CDataPacket", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "0000003E 0000 130F 00000100" G_HEAD "00000005 0002 0000 0004 DEADBEEF"},
      {"SeedReqNode", [] { return MakeRef<CSeedPacketReq>(42, Hash(), MESSAGE_SEED_REQUEST); },
       Blank<CSeedPacketReq>, "CPacketBase", kNode,
       "00000000 00000000 00000000" G_TAIL G_MV "00000048 1132 1366 00000100" G_HEAD "0000002A" G_HASH},
      {"SeedReqStorage", [] { return MakeRef<CSeedPacketReq>(42, Hash()); }, Blank<CSeedPacketReq>, "CPacketBase",
       kNode, "00000000 00000000 00000000" G_TAIL G_MV "00000048 1132 2107 00000301" G_HEAD "0000002A" G_HASH},
      {"Seed", [] { return MakeRef<CSeedPacket>(0x11, 42, 5, Hash(), Ring("hello")); }, Blank<CSeedPacket>,
       "CPacketBase", kNone,
       "00000000 00000000 00000000" G_TAIL G_MV "00000055 1132 2108 00000304" G_HEAD "00000011 0000002A 00000005" G_HASH
       "68656C6C6F"},
      {"BlockRequestAll",
       [] {
         // nParam1, nParam2 and nReserved are set after construction yet still appear as the first
         // three header words. The body is a length word of 8 followed by the eight range bytes,
         // so the declared length is 60 = 0x3C.
         const uint8_t ranges[8] = {0, 0, 0, 0, 0, 0, 0, 0x10};
         auto p = MakeRef<CRawDataPacket>(MESSAGE_BLOCK_REQUEST_ALL, Hash(), ranges, 8);
         p->nParam1 = 42;
         p->nParam2 = 1;
         p->nReserved = 0x99;
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CRawDataPacket>, "CPacketBase", kNode,
       "0000002A 00000001 00000099" G_TAIL G_MV "0000003C 1132 1377 00000100" G_HEAD "00000008 00000000 00000010"},
      {"BlockData",
       [] {
         // This row is kNone, so both factories must refuse it even though it encodes. Its length
         // is 48 + 4 + 3 = 55 = 0x37.
         const uint8_t block[3] = {1, 2, 3};
         auto p = MakeRef<CRawDataPacket>(MESSAGE_BLOCK_DATA, Hash(), block, 3);
         p->nParam2 = 3;
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CRawDataPacket>, "CPacketBase", kNone,
       "00000000 00000003 00000000" G_TAIL G_MV "00000037 1132 136A 00000100" G_HEAD "00000003 010203"},
      {"Deploy",
       [] {
         // The ten bytes of the SetData text follow a 32-bit count 0000000A, so the length is 48 +
         // 4 + 2 + 4 + 10 = 68 = 0x44.
         auto p = MakeRef<CDeployReqPacket>(Hash(), 0xC0A80005, 10011);
         p->SetData("tovrek://x", 10);
         p->nParam1 = 42;
         p->nParam2 = 7;
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CDeployReqPacket>, "CDeployReqPacket", kNode,
       "0000002A 00000007 00000000" G_TAIL G_MV "00000044 1132 136D 00000100" G_HEAD
       "C0A80005 271B 0000000A 746F7672656B3A2F2F78"},
      {"SyncTo",
       [] {
         // In C++ source "D:\\g" is four characters, so its count is 4. The 3 passed before Hash()
         // is the byte count of "abc", which precedes the hash on the wire. The length is 48 + 4 +
         // 2 + 4 + 4 + 4 + 20 + 3 + 4 + 4 = 97 = 0x61.
         auto p = MakeRef<CSyncToPacket>(0xC0A80005, 10010, 42, 3, Hash(), Ring("abc"), 4, Ring("D:\\g"));
         p->nParam1 = 1;
         p->nParam2 = 7;
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CSyncToPacket>, "CPacketBase", kNode,
       "00000001 00000007 00000000" G_TAIL G_MV "00000061 1132 1370 00000201" G_HEAD
       "C0A80005 271A 00000000 0000002A 00000003" G_HASH "616263 00000004 443A5C67"},
      {"SyncToSpeed",
       [] {
         // Built without a hash, so both hash slots are zero. Each value is written as 64 bits,
         // giving 48 + 16 = 64 = 0x40.
         auto p = MakeRef<CSyncToSpeedPacket>(0x1000, 0x2000);
         p->nParam1 = 42;
         p->nParam2 = 7;
         return Ref<CPacketBase>(std::move(p));
       },
       Blank<CSyncToSpeedPacket>, "CSyncToSpeedPacket", kNode,
       "0000002A 00000007 00000000" G_ZERO_TAIL G_MV "00000040 1132 1375 00000100" G_ZERO_HEAD
       "0000000000001000 0000000000002000"},
      {"Delete", [] { return MakeRef<CDeletePacket>(1, 2, 3, 4, Hash(), "ab"); }, Blank<CDeletePacket>, "CPacketBase",
       kNone,
       "00000000 00000000 00000000" G_TAIL G_MV "00000058 1132 1378 00000100" G_HEAD "00000001 0002 00000003 00000004"
       G_HASH "00000002 6162"},
  };
  // Rows are checked in this order, so the names given to SCOPED_TRACE follow the table.
  return rows;
}

// A failed encode returns an empty vector, which can never equal a non-empty golden byte string,
// so an encoding error still makes the comparison fail.
inline std::vector<uint8_t> Wire(const CPacketBase& p) {
  RingBuffer b;
  if (p.ToBuffer(b) != 0) return {};
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Length());
}

}  // namespace golden
