#include "url_check.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "content/task_url.h"

namespace tovrek::cli {

namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  // An empty field fails, so for example "&&" is reported as a missing size.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Turns a 0-based index into the 1-based position people count in.
std::string At(size_t pos) { return " (at character " + std::to_string(pos + 1) + ")"; }

}  // namespace

std::string TaskUrlProblem(const std::string& url) {
  // The engine's parser takes what it can read and says only yes or no; an operator's
  // URL is walked part by part, strictly, so a typo is named rather than read around.
  constexpr std::string_view kScheme = "TOV://";
  if (url.size() < kScheme.size() || std::string_view(url).substr(0, kScheme.size()) != kScheme) {
    return "wants to start with \"TOV://\"";
  }
  const size_t nameEnd = url.find('&', kScheme.size());
  if (nameEnd == std::string::npos) return "has no '&' after the game name";
  if (nameEnd == kScheme.size()) return "has no game name after \"TOV://\"";
  if (nameEnd - kScheme.size() > 255) return "the game name is longer than 255 bytes";
  const size_t sizeEnd = url.find('&', nameEnd + 1);
  if (sizeEnd == std::string::npos) return "has no second '&' after the size" + At(nameEnd + 1);
  if (!AllOf(std::string_view(url).substr(nameEnd + 1, sizeEnd - nameEnd - 1), isdigit)) {
    return "the size after the first '&'" + At(nameEnd + 1) + " wants decimal digits (bytes)";
  }
  const size_t eq = url.find('=', sizeEnd + 1);
  // With no '=', the hash runs to the end of the URL. If that tail is exactly 40 hex digits, the
  // error is a missing '=' instead.
  const std::string_view hash =
      std::string_view(url).substr(sizeEnd + 1, eq == std::string::npos ? std::string::npos : eq - sizeEnd - 1);
  if (hash.size() != 40 || !AllOf(hash, isxdigit)) {
    return "the hash after the second '&'" + At(sizeEnd + 1) + " wants 40 hexadecimal digits";
  }
  // sizeEnd + 41 is the character just past the 40 hash digits, where the '=' belongs.
  if (eq == std::string::npos) return "has no '=' and game id after the hash" + At(sizeEnd + 41);
  const size_t comma = url.find(',', eq + 1);
  // The id ends at the first ',' after '=', or at the end. Anything past the comma is left to
  // ParseTaskUrl.
  const std::string_view id =
      std::string_view(url).substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
  if (!AllOf(id, isdigit) || id.size() > 10) return "the game id after '='" + At(eq + 1) + " wants a decimal number";
  TaskUrl parsed;
  // All parts look right, but the engine's parser may still refuse the URL, and only its answer
  // makes the URL valid.
  if (ParseTaskUrl(url.c_str(), TaskUrlForm::kFull, &parsed) != 0) return "does not parse as a task URL";
  return "";
}

bool CheckTaskUrl(const std::string& url, const char* option) {
  const std::string problem = TaskUrlProblem(url);
  if (problem.empty()) return true;
  std::fprintf(stderr, "%s %s: %s\n", option, url.c_str(), problem.c_str());
  return false;
}

}  // namespace tovrek::cli
