// `tovrek status` reads a status document from the network and an URL from the operator:
// neither may crash it, whatever they hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "status_fetch.h"
#include "status_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string tables;
  tovrek::cli::StatusTables(text, &tables);
  tovrek::cli::StatusUrl url;
  tovrek::cli::ParseStatusUrl(text, &url);
  return 0;
}
