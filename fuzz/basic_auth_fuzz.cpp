// Fuzzes the credentials check with arbitrary Authorization values: only the exact pair
// passes, and the decoder never writes past its bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tracker/http_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const CHttpCredentials creds("admin", "secret");
  // "Basic YWRtaW46c2VjcmV0" is admin:secret; any other value passing would be a fault.
  if (creds.Check(&value) && value.substr(6) != "YWRtaW46c2VjcmV0") {
    std::string decoded;
    if (!DecodeBase64Bounded(value.substr(6), 64, &decoded) || decoded != "admin:secret") std::abort();
  }
  std::string out;
  if (DecodeBase64Bounded(value, 16, &out) && out.size() > 16) std::abort();
  return 0;
}
