// Feeds bytes to the HTTP head parser as a connection would receive them: cut into
// segments at a size taken from the input, parsing after each one until the head is
// complete or refused, then once more as a head after Reset (a kept-alive connection).
#include <cstddef>
#include <cstdint>

#include "net/http_head.h"
#include "buffer/ring_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = 1 + data[0] % 64;
  data += 1;
  size -= 1;

  RingBuffer in;
  CHttpHead head;
  int rc = 0;
  for (size_t off = 0; off < size && rc == 0; off += step) {
    size_t n = size - off < step ? size - off : step;
    in.Add(data + off, static_cast<uint32_t>(n));
    rc = head.Parse(in);
  }
  if (rc == 1) {
    head.Reset();
    head.Parse(in);
  }
  return 0;
}
