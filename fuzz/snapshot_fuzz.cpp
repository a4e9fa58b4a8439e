// Fuzzes CBufferSnapshot::Load (bitmap files and buffer maps) and the operations that run
// on whatever it accepted.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "content/buffer_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBufferSnapshot s;
  size_t used = 0;
  if (s.Load(data, size, &used) != 0) return 0;
  if (used > size) std::abort();
  uint32_t n = 0, slot = 0;
  s.GetFullCount(&n);
  s.FindFirstEmpty(&slot);
  s.FindRandFirstFull(&slot);
  std::vector<uint8_t> out;
  s.Serialize(&out);
  CBufferSnapshot back, result;
  if (back.Load(out.data(), out.size()) != 0) return 0;
  // A second map from the rest of the input, combined with the first.
  if (used < size && back.Load(data + used, size - used) == 0) {
    s.Or(back, &result);
    s.AndOrXor(back, CBufferSnapshot::kXor);
  }
  return 0;
}
