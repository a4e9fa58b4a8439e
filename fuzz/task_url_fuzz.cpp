// Fuzzes the task URL parser; a URL that parses must survive being written and read again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "content/task_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TaskUrl url;
  ParseTaskUrl(text.c_str(), TaskUrlForm::kNameAndTotal, &url);
  if (ParseTaskUrl(text.c_str(), TaskUrlForm::kFull, &url) != 0) return 0;
  TaskUrl again;
  if (ParseTaskUrl(BuildTaskUrl(url).c_str(), TaskUrlForm::kFull, &again) != 0 ||
      std::memcmp(again.hash, url.hash, 20) != 0 || again.game_id != url.game_id) {
    std::abort();
  }
  return 0;
}
