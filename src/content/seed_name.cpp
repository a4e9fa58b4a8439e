/*
 * Validates network-supplied seed names and derives file-system paths, relative paths, comparison
 * keys and hex hashes from them. IsSafeSeedName is the check a name passes before the path
 * builders use it. NameKey and NamesStateFile share one form, lower case with backslash
 * separators, so spellings that differ only in case or separator compare equal.
 */
#include "content/seed_name.h"

#include "content/seed_format.h"
#include "runtime/tee_text.h"

bool IsSafeSeedName(std::string_view name) {
  // A name needs a leading separator plus at least one more character, so "" and "/" alone are
  // refused.
  if (name.size() < 2 || (name[0] != '\\' && name[0] != '/')) return false;
  size_t start = 1;
  bool first = true;
  // Using <= lets a trailing separator produce one last, empty component, which the empty check
  // refuses: "\a\" fails.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '\\' && name[end] != '/') {
      if (name[end] == '\0') return false;
      ++end;
    }
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // A drive prefix ("C:") would make the rest absolute on Windows peers.
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return false;
    }
    first = false;
    start = end + 1;
  }
  return true;
}

std::string StripOneSeparator(std::string_view root) {
  // The size check keeps a bare "/" root as "/" rather than emptying it.
  if (!root.empty() && (root.back() == '\\' || root.back() == '/') && root.size() > 1) root.remove_suffix(1);
  return std::string(root);
}

std::string SeedNameToPath(std::string_view root, std::string_view name) {
  std::string path = StripOneSeparator(root);
  // Example: root "/g/" and name "\a\b" give "/g", then "/a/b", so "/g/a/b"; a name without a
  // leading separator gets a '/' inserted.
  if (!name.empty() && name[0] != '\\' && name[0] != '/') path += '/';
  for (char c : name) path += c == '\\' ? '/' : c;
  return path;
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HashHex(const unsigned char* hash20) {
  char text[41];
  tee_hex_encode(hash20, 20, text);
  return std::string(text, 40);
}

std::string SeedNameToRel(std::string_view name) {
  std::string rel(name);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

std::string NameKey(std::string_view name) {
  std::string key = LowerName(name);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

bool NamesStateFile(std::string_view name) {
  const std::string key = NameKey(name);
  size_t start = 0;
  while (start < key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    const std::string_view part(key.data() + start, end - start);
    for (std::string_view state : {std::string_view(kSeedStateFile), std::string_view(kBitmapStateFile)}) {
      // A prefix test on every component, not only the last, so a folder named after a state file
      // anywhere in the path is caught too.
      if (part.substr(0, state.size()) == state) return true;
    }
    start = end + 1;
  }
  return false;
}
