/*
 * Parses and builds task URL strings. ParseTaskUrl matches the scheme case-insensitively and
 * splits the rest on the first two '&'. In the full form it also reads the hash up to '=' and the
 * decimal game id after it. BuildTaskUrl writes the same layout back, and nothing here keeps
 * state.
 */
#include "content/task_url.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "content/content_log.h"
#include "runtime/console_sink.h"
#include "content/seed_name.h"
#include "runtime/tee_text.h"

namespace {

constexpr std::string_view kScheme = "TOV://";
constexpr size_t kMaxName = 255;
constexpr size_t kTotalDigits = 15;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only text is upper-cased, so the prefix must be given in upper case, as kScheme is.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Leading decimal digits of `text` (at most `max_chars` characters looked at).
bool ParseDecimal(std::string_view text, size_t max_chars, uint64_t limit, uint64_t* out) {
  uint64_t v = 0;
  // Stops at the first non-digit or after max_chars characters; a field with no digits gives 0 and
  // success.
  for (size_t i = 0; i < text.size() && i < max_chars; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Fails when v*10+d would exceed limit: with limit 4294967295, v=429496729 and d=6,
    // (4294967295-6)/10 is 429496728, so the step fails.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool IsValidTaskUrlName(std::string_view name) {
  return name.size() <= kMaxName && name.find('&') == std::string_view::npos;
}

int ParseTaskUrl(const char* text, TaskUrlForm form, TaskUrl* out) {
  if (text == nullptr || out == nullptr) return -1;
  const std::string_view url(text);
  // Other schemes (FTP://, HTTP://) are recognised by falling through here: refused.
  if (!StartsWithNoCase(url, kScheme)) return -1;
  const std::string_view rest = url.substr(kScheme.size());
  const size_t amp1 = rest.find('&');
  if (amp1 == std::string_view::npos) return -1;
  const size_t amp2 = rest.find('&', amp1 + 1);
  if (amp2 == std::string_view::npos) return -1;
  // An '&' directly after the scheme yields an empty name, which is accepted.
  const std::string_view name = rest.substr(0, amp1);
  if (name.size() > kMaxName) return -1;
  const std::string_view total_text = rest.substr(amp1 + 1, amp2 - amp1 - 1);
  uint64_t total = 0;
  // At most 15 digits are read, so total stays far below UINT64_MAX; anything after them in the
  // field is ignored.
  if (!ParseDecimal(total_text, kTotalDigits, UINT64_MAX, &total)) return -1;

  TaskUrl parsed;
  parsed.name.assign(name);
  parsed.total = total;
  // The short form returns before looking for '=', so neither hash nor game id is required or set.
  if (form == TaskUrlForm::kNameAndTotal) {
    TEE_CONSOLE("File Name:%s File len %s \n", parsed.name.c_str(), std::string(total_text).c_str());
    *out = std::move(parsed);
    return 0;
  }

  const size_t eq = rest.find('=', amp2 + 1);
  if (eq == std::string_view::npos) return -1;
  const std::string_view hash_text = rest.substr(amp2 + 1, eq - amp2 - 1);
  // Only the first 40 characters are decoded into the 20 hash bytes; a longer field is accepted.
  if (hash_text.size() < 40) return -1;
  if (tee_hex_decode(hash_text.data(), 20, parsed.hash) != 0) return -1;
  uint64_t id = 0;
  // The id ends at the first non-digit, so a trailing ",extra" is skipped; an id above 4294967295
  // fails the parse.
  if (!ParseDecimal(rest.substr(eq + 1), SIZE_MAX, UINT32_MAX, &id)) return -1;
  parsed.game_id = static_cast<uint32_t>(id);
  TEE_CONSOLE("File Name:%s File len %s file_hash %s\n", parsed.name.c_str(), std::string(total_text).c_str(),
               std::string(hash_text.substr(0, 47)).c_str());
  *out = std::move(parsed);
  return 0;
}

std::string BuildTaskUrl(const TaskUrl& url, std::string_view extra) {
  std::string out = "TOV://";
  out += url.name;
  char tail[128];
  // The tail is at most 73 characters: '&', 20 digits, '&', 40 hex digits, '=' and 10 digits,
  // which fits the 128-byte buffer.
  std::snprintf(tail, sizeof tail, "&%" PRIu64 "&%s=%u", url.total, HashHex(url.hash).c_str(), url.game_id);
  out += tail;
  if (!extra.empty()) {
    out += ',';
    out += extra;
  }
  return out;
}
