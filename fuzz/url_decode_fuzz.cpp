// Fuzzes the URL decoders of HTTP paths: the output is never written past its size, always
// ends with a zero, and is never longer than the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/tee_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the room the caller gives, so short buffers are exercised too.
  const size_t room = data[0] % 64 + 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (auto decode : {&tee_url_decode, &tee_url_decode_keep_escapes}) {
    std::vector<char> out(room);
    const int n = decode(text.c_str(), out.data(), out.size());
    if (n < 0) continue;
    if (static_cast<size_t>(n) >= room || out[n] != '\0' || std::strlen(out.data()) > text.size()) {
      std::abort();
    }
  }
  return 0;
}
