#include "node/guid.h"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "node/inet_addr.h"
#include "protocol/wire_format.h"

namespace {

constexpr size_t kTextLen = 32;

void PutHex(char* out, uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

uint32_t GetHex(const char* in, int digits) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    char c = in[i];
    uint32_t nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      nibble = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint32_t>(c - 'a' + 10);
    }
    v = v << 4 | nibble;
  }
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
  if (!out || size <= kTextLen) return -1;
  PutHex(out, reserved, 4);
  PutHex(out + 4, isp, 4);
  PutHex(out + 8, city, 4);
  PutHex(out + 12, postcode, 4);
  PutHex(out + 16, pubip, 8);
  PutHex(out + 24, priip, 8);
  out[kTextLen] = '\0';
  return 0;
}

std::string CGuid::ToText() const {
  char text[kTextLen + 1];
  ToText(text, sizeof text);
  return std::string(text, kTextLen);
}

int CGuid::FromText(const char* text) {
  if (!text || strnlen(text, kTextLen) < kTextLen) return -1;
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

int CGuid::ToBuffer(CBufferBase& buf) const {
  if (!buf.HasRoom(tovrek::wire::kGuidLen)) return -1;
  buf.PutU16(reserved);
  buf.PutU16(isp);
  buf.PutU16(city);
  buf.PutU16(postcode);
  buf.PutU32(pubip);
  buf.PutU32(priip);
  return 0;
}

int CGuid::FromBuffer(CBufferBase& buf) {
  if (!buf.HasRoom(tovrek::wire::kGuidLen)) return -1;
  reserved = buf.GetU16();
  isp = buf.GetU16();
  city = buf.GetU16();
  postcode = buf.GetU16();
  pubip = buf.GetU32();
  priip = buf.GetU32();
  return 0;
}

bool CGuid::operator<(const CGuid& o) const {
  return std::tie(isp, postcode, city, pubip, priip, reserved) <
         std::tie(o.isp, o.postcode, o.city, o.pubip, o.priip, o.reserved);
}
