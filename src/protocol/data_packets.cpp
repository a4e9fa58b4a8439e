/*
 * Implements the swarm data bodies on top of CBodyPacket: each class writes its fields in wire
 * order in WriteBody and parses them back in ReadBody, and keeps nLength in step with its fields
 * through UpdateLength, called from its constructor or adders. List packets cap their 16-bit
 * counts when items are added, and ReadBody checks each count against the bytes the reader still
 * holds before allocating. CDataPacket also has static Peek and Write paths that handle a data
 * datagram without building a packet object.
 */
#include "protocol/data_packets.h"

#include <cstdio>
#include <new>

#include "protocol/message_type.h"
#include "runtime/tee_byte_order.h"
#include "runtime/console_sink.h"

using namespace tovrek::wire;

namespace {

constexpr uint16_t kSwarmClientType = 0;

// Lines where the two allocation failures are reported; the texts name them so a log reader
// can tell the two parse paths apart.
constexpr int kBmAllocLine = 226;
constexpr int kSlotReqAllocLine = 245;

}  // namespace

// --- CBMReqPacket ----------------------------------------------------------------------

CBMReqPacket::CBMReqPacket(const uint8_t gameHash[20], uint32_t firstSlot)
    : CBodyPacket(kHeaderLen + 4, kSwarmClientType, TEE_PEER_BUFF_BM_REQ, kTaskGame, gameHash),
      nFirstSlot(firstSlot) {}

void CBMReqPacket::WriteBody(BodyWriter& w) const { w.U32(nFirstSlot); }

// A four-byte body; the base class refuses the packet when nLength declared more.
bool CBMReqPacket::ReadBody(BodyReader& r) { return r.U32(nFirstSlot); }

// --- CBMPacket -------------------------------------------------------------------------

CBMPacket::CBMPacket(const uint8_t gameHash[20], const GuidRecord& sender, uint32_t firstSlot, uint32_t window,
                     const uint8_t* map, uint16_t mapLen)
    : CBodyPacket(kHeaderLen + 26, kSwarmClientType, TEE_PEER_BUFF_BM, kTaskGame, gameHash),
      Guid(sender),
      nFirstSlot(firstSlot),
      nWindow(window) {
  try {
    if (map && mapLen) Map.assign(map, map + mapLen);
  } catch (const std::bad_alloc&) {
    // Left without a map, the packet is refused by ToBuffer (BodyValid).
    TEE_CONSOLE("CBMPacket new error, when create bit map packet()");
  }
  // nLength becomes kHeaderLen + 26 + the map's bytes, replacing the map-less size passed to the
  // base above.
  UpdateLength();
}

uint64_t CBMPacket::BytesForWindow(uint32_t firstSlot, uint32_t window) {
  // An empty window needs no bytes, and with firstSlot a multiple of 8 the - 1 below would wrap.
  if (window == 0) return 0;
  // The count runs from the byte holding firstSlot to the byte holding the last slot: for
  // firstSlot 13 and window 5 (slots 13 to 17), 13 % 8 is 5 and (5 + 5 - 1) / 8 + 1 = 2 bytes;
  // 64-bit arithmetic keeps a window near 2^32 from wrapping.
  return (static_cast<uint64_t>(window) + firstSlot % 8 - 1) / 8 + 1;
}

// The map must exist, fit the 16-bit length that WriteBody writes, and cover the window; a longer
// map is allowed.
bool CBMPacket::BodyValid() const {
  return !Map.empty() && Map.size() <= 0xFFFF && Map.size() >= BytesForWindow(nFirstSlot, nWindow);
}

void CBMPacket::WriteBody(BodyWriter& w) const {
  w.Guid(Guid);
  w.U32(nFirstSlot);
  w.U32(nWindow);
  w.U16(static_cast<uint16_t>(Map.size()));
  w.Bytes(Map.data(), static_cast<uint32_t>(Map.size()));
}

bool CBMPacket::ReadBody(BodyReader& r) {
  uint16_t mapLen;
  if (!r.Guid(Guid) || !r.U32(nFirstSlot) || !r.U32(nWindow) || !r.U16(mapLen)) return false;
  // A map must be there, and must cover its own window: a receiver never looks past the
  // bytes carried, so a window that claims more slots than its map holds is refused.
  if (mapLen == 0 || mapLen != r.Left() || mapLen < BytesForWindow(nFirstSlot, nWindow)) return false;
  try {
    Map.assign(r.Current(), r.Current() + mapLen);
  } catch (const std::bad_alloc&) {
    TEE_CONSOLE("FromBuffer error, when create bit map packet at line:%d", kBmAllocLine);
    return false;
  }
  // Skip moves the cursor and the budget past the map, leaving Left at zero as the base class
  // requires.
  return r.Skip(mapLen);
}

// --- CDataSlotReqPacket ----------------------------------------------------------------

CDataSlotReqPacket::CDataSlotReqPacket(const uint8_t gameHash[20], const GuidRecord& requester, uint32_t baseSlot)
    : CBodyPacket(kHeaderLen + 22, kSwarmClientType, TEE_PEER_DATA_REQ_SLOT, kTaskGame, gameHash),
      Guid(requester),
      nBaseSlot(baseSlot) {}

int CDataSlotReqPacket::AddItem(uint16_t offset, uint16_t value) {
  // The cap keeps the count that WriteBody writes within 16 bits; UpdateLength then adds the
  // item's four bytes to nLength.
  if (Items.size() >= 0xFFFF) return -1;
  Items.push_back({offset, value});
  UpdateLength();
  return 0;
}

void CDataSlotReqPacket::WriteBody(BodyWriter& w) const {
  w.Guid(Guid);
  w.U32(nBaseSlot);
  w.U16(static_cast<uint16_t>(Items.size()));
  // Each item goes out as an offset and value pair of four bytes, matching BodySize's 22 + 4 per
  // item.
  for (const Item& it : Items) {
    w.U16(it.nOffset);
    w.U16(it.nValue);
  }
}

bool CDataSlotReqPacket::ReadBody(BodyReader& r) {
  uint16_t count;
  if (!r.Guid(Guid) || !r.U32(nBaseSlot) || !r.U16(count)) return false;
  Items.clear();
  // For a count of 3, need is 12 bytes: with 12 left the items are read, with fewer the request is
  // read as empty, and with more it is refused.
  const uint64_t need = 4ull * count;
  if (need > r.Left()) {
    // Deployed senders' requests whose items were cut short are read as asking for
    // nothing; the count is dropped with them so nothing downstream trusts it.
    r.Skip(r.Left());
    // nLength falls back to the empty body's 22 bytes past the header, so it no longer counts the
    // dropped items.
    UpdateLength();
    return true;
  }
  if (need != r.Left()) return false;
  try {
    // Reserving the proven count up front means the pushes in the loop do not reallocate.
    Items.reserve(count);
  } catch (const std::bad_alloc&) {
    TEE_CONSOLE("FromBuffer error, when create CDataSlotReqPacket,  at line %d", kSlotReqAllocLine);
    return false;
  }
  for (uint16_t i = 0; i < count; ++i) {
    Item it;
    if (!r.U16(it.nOffset) || !r.U16(it.nValue)) return false;
    Items.push_back(it);
  }
  return true;
}

std::string CDataSlotReqPacket::ToString() const {
  std::string items;
  char one[32];
  for (const Item& it : Items) {
    std::snprintf(one, sizeof one, "[%hu,%hu]", it.nOffset, it.nValue);
    items += one;
  }
  std::string guid = Guid.ToText();
  // The buffer holds the GUID text and the items plus 64 bytes for the fixed text and the three
  // numbers; it is then resized to the length snprintf reports.
  std::string out(64 + guid.size() + items.size(), '\0');
  int n = std::snprintf(out.data(), out.size(), "CDataSlotReqPacket:%d[%s--%u,%hu--%s].", static_cast<int>(nLength),
                        guid.c_str(), nBaseSlot, static_cast<uint16_t>(Items.size()), items.c_str());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// --- CDataPktReqPacket -----------------------------------------------------------------

namespace {
constexpr uint32_t kPktItemHeadLen = 8;  // slot, zone, range count
}

CDataPktReqPacket::CDataPktReqPacket(const uint8_t gameHash[20], const GuidRecord& requester)
    : CBodyPacket(kHeaderLen + 18, kSwarmClientType, TEE_PEER_DATA_REQ_PKT, kTaskGame, gameHash), Guid(requester) {}

int CDataPktReqPacket::AddItem(uint32_t slot, uint16_t zone, const std::vector<uint16_t>& ranges) {
  // Ranges holds pairs, so an odd size is refused; the pair count and the item count each go on
  // the wire as 16 bits.
  if (ranges.size() % 2 != 0 || ranges.size() / 2 > 0xFFFF || m_Items.size() >= 0xFFFF) return -1;
  // Each item adds 8 head bytes and 2 per range value: from a body of 18, one item with two pairs
  // (four values) grows it to 18 + 8 + 8 = 34. m_nBodySize changes only once the limit check
  // passes.
  const uint64_t grown = static_cast<uint64_t>(m_nBodySize) + kPktItemHeadLen + 2 * ranges.size();
  if (kHeaderLen + grown > kMaxTcpPacketLen) return -1;
  m_Items.push_back({slot, zone, ranges});
  m_nBodySize = static_cast<uint32_t>(grown);
  UpdateLength();
  return 0;
}

void CDataPktReqPacket::WriteBody(BodyWriter& w) const {
  w.Guid(Guid);
  w.U16(static_cast<uint16_t>(m_Items.size()));
  for (const Item& it : m_Items) {
    w.U32(it.nSlot);
    w.U16(it.zone);
    // The pair count is written, not the value count; ReadBody doubles it back.
    w.U16(static_cast<uint16_t>(it.Ranges.size() / 2));
    for (uint16_t v : it.Ranges) w.U16(v);
  }
}

bool CDataPktReqPacket::ReadBody(BodyReader& r) {
  uint16_t count;
  if (!r.Guid(Guid) || !r.U16(count)) return false;
  m_Items.clear();
  // The running size starts at the fixed part and grows with each item, so BodySize matches the
  // body just read.
  m_nBodySize = 18;
  for (uint16_t i = 0; i < count; ++i) {
    Item it;
    uint16_t ranges;
    if (!r.U32(it.nSlot) || !r.U16(it.zone) || !r.U16(ranges)) return false;
    // Sized only once the ranges are known to be there.
    if (!r.Has(4ull * ranges)) return false;
    it.Ranges.resize(2u * ranges);
    // Has has already proved the 4 × ranges bytes, so these reads cannot fall short.
    for (uint16_t& v : it.Ranges) r.U16(v);
    m_nBodySize += kPktItemHeadLen + 4u * ranges;
    m_Items.push_back(std::move(it));
  }
  // Bytes left after the last item are not checked here; CBodyPacket refuses the packet when Left
  // is not zero.
  return true;
}

std::string CDataPktReqPacket::ToString() const {
  std::string items;
  char part[64];
  for (size_t i = 0; i < m_Items.size(); ++i) {
    const Item& it = m_Items[i];
    std::string ranges;
    for (size_t k = 0; k + 1 < it.Ranges.size(); k += 2) {
      std::snprintf(part, sizeof part, "[%u,%u)", it.Ranges[k], it.Ranges[k + 1]);
      ranges += part;
    }
    // Each item shows its index, slot, zone and number of range values, followed by its ranges.
    std::snprintf(part, sizeof part, "--%hu[%u,%hu,%u--", static_cast<uint16_t>(i), it.nSlot, it.zone,
                  static_cast<unsigned>(it.Ranges.size()));
    items += part;
    items += ranges;
    items += "]";
  }
  std::string guid = Guid.ToText();
  std::string out(64 + guid.size() + items.size(), '\0');
  int n = std::snprintf(out.data(), out.size(), "CDataPktReqPacket:%d[%s--%hu--%s].", static_cast<int>(nLength),
                        guid.c_str(), static_cast<uint16_t>(m_Items.size()), items.c_str());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// --- CDataPacket -----------------------------------------------------------------------

CDataPacket::CDataPacket(const uint8_t gameHash[20], uint32_t slot, uint16_t index, const uint8_t* data,
                         uint16_t len)
    : CBodyPacket(kHeaderLen + 10, kSwarmClientType, TEE_PEER_DATA_MSG, kTaskGame, gameHash),
      nSlot(slot),
      nIndex(index) {
  // A null or empty payload leaves Payload empty, which BodyValid refuses at ToBuffer;
  // UpdateLength then sets nLength to kHeaderLen + 10 + the payload length.
  if (data && len) Payload.assign(data, data + len);
  UpdateLength();
}

void CDataPacket::WriteBody(BodyWriter& w) const {
  w.U32(nSlot);
  w.U16(nIndex);
  w.U16(nCount);
  w.U16(static_cast<uint16_t>(Payload.size()));
  w.Bytes(Payload.data(), static_cast<uint32_t>(Payload.size()));
}

bool CDataPacket::Peek(const uint8_t* data, uint32_t len, DataPacketView* out) {
  if (!data || !out || !PacketHeader::Peek(data, len, &out->head)) return false;
  const uint32_t declared = out->head.nLength;
  // The declared length must lie inside the datagram and leave room for the ten-byte body head;
  // declared is compared with kHeaderLen before it is subtracted, so the subtraction cannot wrap.
  if (declared < kHeaderLen || declared > len || declared - kHeaderLen < kBodyHead) return false;
  const uint8_t* body = data + kHeaderLen;
  // Body head layout, as WriteBody writes it: slot at offset 0, index at 4, count at 6 and payload
  // length at 8, all big-endian.
  out->slot = tee_get_be32(body);
  out->index = tee_get_be16(body + 4);
  out->count = tee_get_be16(body + 6);
  out->len = tee_get_be16(body + 8);
  // The payload must be non-empty and fill the rest of the declared packet exactly: with declared
  // = kHeaderLen + 10 + 1024, len must be 1024; datagram bytes past declared are ignored.
  if (out->len == 0 || out->len != declared - kHeaderLen - kBodyHead) return false;
  // The view points into data, so it is only valid while the caller's datagram is.
  out->payload = body + kBodyHead;
  return true;
}

int CDataPacket::Write(CBufferBase& out, const uint8_t gameHash[20], uint32_t slot, uint16_t index, uint16_t count,
                       const uint8_t* payload, uint16_t len) {
  if (!payload || len == 0) return -1;
  const uint32_t total = kHeaderLen + kBodyHead + len;
  // Room for the whole packet is checked before anything is put, so a refusal leaves out
  // unchanged.
  if (!out.HasRoom(total)) return -1;
  // The sending form's header, made as a CDataPacket makes it (a few stores, no allocation).
  const CPacketBase head(total, kSwarmClientType, TEE_PEER_DATA_MSG, kTaskGame, gameHash);
  // The header and the body head are encoded into one stack array and put in a single call, then
  // the payload is put straight from the caller's memory.
  uint8_t bytes[kHeaderLen + kBodyHead];
  head.Encode(bytes);
  uint8_t* body = bytes + kHeaderLen;
  tee_put_be32(body, slot);
  tee_put_be16(body + 4, index);
  tee_put_be16(body + 6, count);
  tee_put_be16(body + 8, len);
  out.PutBytes(bytes, sizeof bytes);
  out.PutBytes(payload, len);
  return 0;
}

bool CDataPacket::ReadBody(BodyReader& r) {
  uint16_t len;
  if (!r.U32(nSlot) || !r.U16(nIndex) || !r.U16(nCount) || !r.U16(len)) return false;
  // The same rule as Peek applies, a non-empty payload filling Left exactly, but here the payload
  // is copied.
  if (len == 0 || len != r.Left()) return false;
  // A failed allocation here is caught by CBodyPacket::FromBuffer, which refuses the packet.
  Payload.assign(r.Current(), r.Current() + len);
  return r.Skip(len);
}
