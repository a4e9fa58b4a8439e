// Fuzzes the seed parser. Random bytes almost never carry a valid seed hash, so each input
// is also parsed once more with its hash recomputed: that reaches the field decoding.
#include <cstdint>
#include <vector>

#include "content/seed_info.h"
#include "runtime/tee_sha1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SeedPtr seed = CSeedInfo::Create();
  seed->ParseSeed(data, size);
  if (size < 24) return 0;
  std::vector<uint8_t> sealed(data, data + size);
  tee_sha1(sealed.data(), size - 24, sealed.data() + size - 20);
  if (seed->ParseSeed(sealed.data(), sealed.size()) == 0) {
    // A seed that parses can be looked up and written back: the reader only takes names
    // the writer can carry (at most 255 bytes, none empty) and block sizes it accepts.
    for (uint32_t b = 0; b < seed->GetBlockCount() && b < 64; ++b) seed->GetBlockLen(b);
    std::vector<uint8_t> out;
    if (seed->GenSeed(&out, true) != 0) __builtin_trap();
  }
  return 0;
}
