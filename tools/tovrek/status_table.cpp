/*
 * Turns a tracker's status JSON into plain-text tables. StatusTables parses without exceptions,
 * and Tables walks the document's totals, games and machines. Get and Part read every field, and a
 * missing or wrongly typed one becomes 0, "" or an empty container. Each name passes through Cell
 * before printing, so control bytes become '?' and the text fits its column. The game rows also
 * fill a hash-to-name map, which the machine rows then use to name their games, so games must be
 * printed before machines.
 */
#include "status_table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <map>
#include <nlohmann/json.hpp>

namespace tovrek::cli {
namespace {

void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each piece is formatted into a 1024-byte line. vsnprintf returns the untruncated length, so a
// 1500-byte result appends only the 1023 bytes that fit.
void Append(std::string* out, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out->append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

std::string MiB(uint64_t bytes) {
  char text[32];
  // For example, 1572864 bytes prints as "1.5 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string Speed(uint64_t bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  return text;
}

std::string Ago(uint64_t ms) {
  // The count is cut down to whole units. For example, 125000 ms is 125 s, which prints "2 min
  // ago", and 7200 s prints "2 h ago".
  const uint64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s ago";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  return std::to_string(s / 3600) + " h ago";
}

// A name fit for one table cell: control characters (C0, DEL, and C1 as UTF-8, which
// some terminals obey as escapes) shown as '?', cut to `width` bytes.
std::string Cell(const std::string& text, size_t width) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A C1 control arrives in UTF-8 as 0xC2 followed by 0x80 to 0x9F. The pair becomes a single
    // '?', and i skips the second byte.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
  }
  // An overlong cell keeps width - 1 bytes plus '~'. For example, width 8 on "abcdefghij" gives
  // "abcdefg~".
  if (out.size() > width) out = out.substr(0, width - 1) + "~";
  return out;
}

// doc[key] as a T when it holds one exactly: a string for strings, true/false for flags,
// a whole number within T's range for counts. Anything else (a float like 1e71, a negative
// count, a string where a number belongs) reads as missing.
template <class T>
T Get(const nlohmann::json& j, const char* key, T fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  if (it == j.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->template get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : fallback;
  } else {
    static_assert(std::is_unsigned_v<T>, "counts are unsigned");
    // The unsigned check comes first, because nlohmann also calls an unsigned number an integer.
    // The signed branch then only sees negative or signed-stored values, which it range-checks.
    if (it->is_number_unsigned()) {
      const uint64_t v = it->template get<uint64_t>();
      return v <= std::numeric_limits<T>::max() ? static_cast<T>(v) : fallback;
    }
    if (it->is_number_integer()) {
      const int64_t v = it->template get<int64_t>();
      return v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max() ? static_cast<T>(v) : fallback;
    }
    return fallback;
  }
}

// doc[key] when it is of the kind wanted, else an empty one: a field of the wrong type
// reads as missing.
nlohmann::json Part(const nlohmann::json& doc, const char* key, bool array) {
  const auto it = doc.is_object() ? doc.find(key) : doc.end();
  // Returns a copy, so callers can iterate it even when the key is absent.
  if (it != doc.end() && (array ? it->is_array() : it->is_object())) return *it;
  return array ? nlohmann::json::array() : nlohmann::json::object();
}

void Tables(const nlohmann::json& doc, std::string* out) {
  const nlohmann::json totals = Part(doc, "totals", false);
  // The complete count printed is the sum of online and gone complete machines, followed by the
  // gone part alone.
  Append(out, "%u games, %u machines online, %u gone; %u complete (%u of them gone), %u downloading, %u stalled, "
              "%u in error; %s down\n",
              Get<unsigned>(totals, "games", 0), Get<unsigned>(totals, "machines_online", 0),
              Get<unsigned>(totals, "machines_gone", 0),
              Get<unsigned>(totals, "complete", 0) + Get<unsigned>(totals, "complete_gone", 0),
              Get<unsigned>(totals, "complete_gone", 0), Get<unsigned>(totals, "downloading", 0),
              Get<unsigned>(totals, "stalled", 0), Get<unsigned>(totals, "errors", 0),
              Speed(Get<uint64_t>(totals, "down_speed", 0)).c_str());
  Append(out, "\n%-24s %8s %-10s %9s %11s %7s %5s %10s %12s %12s\n", "GAME", "ID", "VERSION", "COMPLETE",
              "DOWNLOADING", "STALLED", "OTHER", "LEFT EARLY", "SPEED", "FETCHED");
  std::map<std::string, std::string> gameNames;
  for (const nlohmann::json& g : Part(doc, "games", true)) {
    const std::string hash = Get<std::string>(g, "hash", "");
    std::string name = Get<std::string>(g, "name", "");
    // An unnamed game is shown by the first bytes of its hash, at most 8 cells.
    if (name.empty()) name = "(unnamed) " + Cell(hash, 8);
    const std::string version = Get<std::string>(g, "version", "");
    // Holds a 16-cell name, a space and an 8-cell version, 25 cells in all, which matches the
    // machine table's GAME column. A later game with the same hash replaces an earlier one.
    gameNames[hash] = Cell(name, 16) + " " + Cell(version, 8);
    const std::string complete = std::to_string(Get<unsigned>(g, "complete", 0)) + "+" +
                                 std::to_string(Get<unsigned>(g, "complete_gone", 0));
    Append(out, "%-24s %8u %-10s %9s %11u %7u %5u %10u %12s %12s\n", Cell(name, 24).c_str(),
                Get<unsigned>(g, "id", 0), Cell(version, 10).c_str(), complete.c_str(),
                Get<unsigned>(g, "downloading", 0), Get<unsigned>(g, "stalled", 0), Get<unsigned>(g, "other", 0),
                Get<unsigned>(g, "left_early", 0), Speed(Get<uint64_t>(g, "down_speed", 0)).c_str(),
                MiB(Get<uint64_t>(g, "downloaded", 0)).c_str());
  }
  Append(out, "(COMPLETE: online+gone)\n\n%-16s %-12s %-25s %-26s %8s %12s %s\n", "ADDRESS", "KIND", "GAME", "STATE",
              "PROGRESS", "SPEED", "LAST SEEN");
  for (const nlohmann::json& m : Part(doc, "machines", true)) {
    const bool online = Get<bool>(m, "online", false);
    const std::string seen = online ? Ago(Get<uint64_t>(m, "last_seen_ms_ago", 0)) : "gone";
    const std::string address = Cell(Get<std::string>(m, "address", "?"), 40);
    const std::string kind = Get<std::string>(m, "kind_name", "?");
    const nlohmann::json games = Part(m, "games", true);
    // A machine with no games still gets one "registered" row, so it is not left out.
    if (games.empty()) {
      Append(out, "%-16s %-12s %-25s %-26s %8s %12s %s\n", address.c_str(), Cell(kind, 12).c_str(), "-",
                  "registered", "", "", seen.c_str());
    }
    for (const nlohmann::json& g : games) {
      std::string state = Get<std::string>(g, "state", "?");
      if (Get<bool>(g, "gone", false)) {
        state += (Get<bool>(g, "silent", false) ? ", gone silent " : ", left ") + Ago(Get<uint64_t>(g, "gone_ms_ago", 0));
      }
      const unsigned permille = Get<unsigned>(g, "progress_permille", 0);
      char progress[16];
      // Permille is split into whole and tenths. For example, 537 prints "53.7 %".
      std::snprintf(progress, sizeof progress, "%u.%u %%", permille / 10, permille % 10);
      const std::string hash = Get<std::string>(g, "hash", "");
      const auto name = gameNames.find(hash);
      // A hash not found among the games is shown by its first bytes. A gone entry shows no speed.
      Append(out, "%-16s %-12s %-25s %-26s %8s %12s %s\n", address.c_str(), Cell(kind, 12).c_str(),
                  (name == gameNames.end() ? Cell(hash, 8) : name->second).c_str(), Cell(state, 26).c_str(),
                  progress, Get<bool>(g, "gone", false) ? "" : Speed(Get<uint64_t>(g, "down_speed", 0)).c_str(),
                  seen.c_str());
    }
  }
  if (Get<bool>(doc, "truncated", false)) Append(out, "(more machines than the tracker lists)\n");
}

}  // namespace

bool StatusTables(const std::string& body, std::string* out) {
  // Passing nullptr and false makes a parse error give a discarded value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // `out` is cleared only once the document is known to be an object, so on false it keeps what it
  // held.
  out->clear();
  Tables(doc, out);
  return true;
}

}  // namespace tovrek::cli
