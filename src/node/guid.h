#pragma once
// CGuid: the 16-byte peer identifier a tracker assigns at registration. Besides naming the
// peer it carries its network location: carrier, city and postal codes of its public
// address, and its public and private IPv4 addresses (host order in memory).
//
// Text form: 32 upper-case hex digits, four per 16-bit field and eight per 32-bit field in
// field order. Wire form: the same fields big-endian, 16 bytes. All zero means "not yet
// assigned". Equality ignores `reserved`; the map ordering looks at it last, so two values
// that differ only there are equal yet distinct keys.
//
// Threads: a value type.

#include <cstddef>
#include <cstdint>
#include <string>

#include "buffer/buffer_base.h"
#include "buffer/ring_buffer.h"

class CGuid {
 public:
  CGuid() = default;
  CGuid(uint16_t reserved, uint16_t isp, uint16_t city, uint16_t postcode, uint32_t pubip, uint32_t priip) {
    Set(reserved, isp, city, postcode, pubip, priip);
  }

  void Set(uint16_t reserved, uint16_t isp, uint16_t city, uint16_t postcode, uint32_t pubip, uint32_t priip);
  bool IsZero() const { return !reserved && !isp && !city && !postcode && !pubip && !priip; }

  // 32 digits and a terminating zero into `out`; -1 when `size` is 32 or less.
  int ToText(char* out, size_t size) const;
  std::string ToText() const;
  // Takes the first 32 characters; a character that is not a hex digit counts as 0.
  // -1 (nothing changed) when the text is shorter than 32 characters.
  int FromText(const char* text);
  // "isp:%u city:%u postcode:%u pubip:%s" into `out`; -1 when `size` is below 128.
  int ToLogText(char* out, size_t size) const;

  // 16-byte wire form.
  int ToBuffer(RingBuffer& buf) const;
  int ToBuffer(CBufferBase& buf) const;
  // -1 (nothing consumed) when fewer than 16 bytes are readable.
  int FromBuffer(CBufferBase& buf);

  bool operator==(const CGuid& o) const {
    return isp == o.isp && postcode == o.postcode && city == o.city && pubip == o.pubip && priip == o.priip;
  }
  bool operator!=(const CGuid& o) const { return !(*this == o); }
  // By isp, postcode, city, pubip, priip, then reserved.
  bool operator<(const CGuid& o) const;

  uint16_t reserved = 0;
  uint16_t isp = 0;
  uint16_t city = 0;
  uint16_t postcode = 0;
  uint32_t pubip = 0;
  uint32_t priip = 0;
};
