/*
 * Converts the peer identifier between its fields, its 32-digit text, its 16-byte wire record and
 * a log line, and orders it for use as a map key. The text and wire writers and the wire reader go
 * through the GuidRecord type of the packet records, so that layout is defined in one place. Only
 * FromText parses digits here, four for each 16-bit field and eight for each 32-bit field.
 */
#include "node/guid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "runtime/inet_addr.h"
#include "node/peer_wire.h"
#include "protocol/wire_format.h"
#include "runtime/tee_text.h"

namespace {

constexpr size_t kTextLen = 32;

// Hex digits of one field; a character that is no digit counts as 0, as it always has.
uint32_t GetHex(const char* in, int digits) {
  uint32_t v = 0;
  // Each digit shifts the value left four bits. A negative result from tee_hex_value becomes 0
  // through std::max. Example: "00A1" gives 0xA1, that is 161.
  for (int i = 0; i < digits; ++i) v = v << 4 | static_cast<uint32_t>(std::max(0, tee_hex_value(in[i])));
  return v;
}

}  // namespace

void CGuid::Set(uint16_t reserved_, uint16_t isp_, uint16_t city_, uint16_t postcode_, uint32_t pubip_,
                uint32_t priip_) {
  reserved = reserved_;
  isp = isp_;
  city = city_;
  postcode = postcode_;
  pubip = pubip_;
  priip = priip_;
}

int CGuid::ToText(char* out, size_t size) const {
  // The buffer must hold 32 digits plus the terminating zero, so 33 is the smallest size accepted.
  if (!out || size <= kTextLen) return -1;
  const std::string text = ToGuidRecord(*this).ToText();
  std::memcpy(out, text.c_str(), kTextLen + 1);
  return 0;
}

std::string CGuid::ToText() const {
  char text[kTextLen + 1];
  // The buffer is exactly 33 bytes, the smallest size the pointer form accepts, so its -1 cannot
  // occur here.
  ToText(text, sizeof text);
  return std::string(text, kTextLen);
}

int CGuid::FromText(const char* text) {
  // strnlen stops counting at 32, so a longer text passes and only its first 32 characters are
  // read. A shorter one returns before Set and leaves every field as it was.
  if (!text || strnlen(text, kTextLen) < kTextLen) return -1;
  // Field offsets in the text: reserved 0, isp 4, city 8, postcode 12, pubip 16, priip 24.
  Set(static_cast<uint16_t>(GetHex(text, 4)), static_cast<uint16_t>(GetHex(text + 4, 4)),
      static_cast<uint16_t>(GetHex(text + 8, 4)), static_cast<uint16_t>(GetHex(text + 12, 4)), GetHex(text + 16, 8),
      GetHex(text + 24, 8));
  return 0;
}

int CGuid::ToLogText(char* out, size_t size) const {
  if (!out || size < 128) return -1;
  std::snprintf(out, size, "isp:%u city:%u postcode:%u pubip:%s", isp, city, postcode, IpToText(pubip).c_str());
  return 0;
}

int CGuid::ToBuffer(RingBuffer& buf) const {
  // One append of the whole record, so a refused buffer never holds half an identifier.
  uint8_t rec[tovrek::wire::kGuidLen];
  CBufferBase w(rec, sizeof rec, false);
  ToBuffer(w);
  return buf.Add(rec, sizeof rec);
}

// The byte layout lives with the packet records; the identifier only converts.
int CGuid::ToBuffer(CBufferBase& buf) const {
  // Room is checked before anything is written, so a buffer that is too short is left as it was.
  if (!buf.HasRoom(tovrek::wire::kGuidLen)) return -1;
  uint8_t rec[tovrek::wire::kGuidLen];
  ToGuidRecord(*this).ToWire(rec);
  buf.PutBytes(rec, sizeof rec);
  return 0;
}

int CGuid::FromBuffer(CBufferBase& buf) {
  if (!buf.HasRoom(tovrek::wire::kGuidLen)) return -1;
  uint8_t rec[tovrek::wire::kGuidLen];
  buf.GetBytes(rec, sizeof rec);
  *this = FromGuidRecord(GuidRecord::FromWire(rec));
  return 0;
}

// std::tie compares lexicographically in the listed order, which puts postcode before city.
// Example: isp 1 sorts before isp 2 whatever the other fields hold.
bool CGuid::operator<(const CGuid& o) const {
  return std::tie(isp, postcode, city, pubip, priip, reserved) <
         std::tie(o.isp, o.postcode, o.city, o.pubip, o.priip, o.reserved);
}
