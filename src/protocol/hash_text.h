#pragma once
// Text form of a 20-byte hash (game hashes, seed hashes): 40 upper-case hexadecimal digits,
// the plain hex of the bytes in order, as shown in logs, URLs and status pages.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire_format.h"

// 40 upper-case hex digits plus a terminating zero into out.
void HashToText(const uint8_t hash[tovrek::wire::kHashLen], char out[2 * tovrek::wire::kHashLen + 1]);
std::string HashToText(const uint8_t hash[tovrek::wire::kHashLen]);

// Parses the first 40 characters of text (digits and either case of a-f). Returns 0, or -1
// on a shorter text or any other character (out is then unchanged).
int HashFromText(std::string_view text, uint8_t out[tovrek::wire::kHashLen]);
