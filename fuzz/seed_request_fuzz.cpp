// Feeds a request line to the seed request parser the HTTP port uses. A name it accepts
// must be a 32-bit game id and a hash that prints back as 40 hex digits; the reply head for
// any length must end with the blank line.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/hash_text.h"
#include "share/seed_request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  SeedRequestPath out;
  if (ParseSeedRequestPath(line, &out)) {
    // The hash must be spelled in the line (in either case).
    std::string upper(line);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find(HashToText(out.hash)) == std::string::npos) std::abort();
    if (line.find(std::to_string(out.gameId)) == std::string_view::npos) std::abort();
  }
  uint32_t len = 0;
  for (size_t i = 0; i < size && i < 4; ++i) len = len << 8 | data[i];
  const std::string head = SeedReplyHead(len);
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
  return 0;
}
