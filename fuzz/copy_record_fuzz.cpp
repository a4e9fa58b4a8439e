// Fuzzes the reader of the copy record a game folder keeps (anyone who can write the
// folder can write it): whatever the bytes, Decode either refuses them or yields a record
// whose encoding is exactly those bytes, so no length in it was trusted beyond the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lansync/copy_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TCopyRecord record;
  if (!TCopyRecord::Decode(data, size, &record)) return 0;
  const std::string again = record.Encode();
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
