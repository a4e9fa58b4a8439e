/*
 * Loads and applies the operator's trust and root lists for LAN sync orders. FromEnvironment
 * splits the two environment variables into entries and feeds each to AddTrusted or AddRoot, which
 * keep only parsable IPv4 addresses (in host order) and existing folders (as real paths). Trusts
 * then matches a sender's address exactly, and Resolve normalises an order's path and finds the
 * root that holds it by whole components, giving the root and the relative rest.
 */
#include "lansync/sync_roots.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "runtime/system_log.h"

namespace {

std::vector<std::string> SplitList(const char* text, bool onSpaces) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string cur;
  for (const char* p = text;; ++p) {
    const char c = *p;
    const bool sep = c == '\0' || c == '\n' || c == '\r' || (onSpaces && (c == ',' || c == ' ' || c == '\t'));
    if (!sep) {
      cur.push_back(c);
      continue;
    }
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
    if (c == '\0') break;
  }
  return out;
}

}  // namespace

// An unset variable yields no entries, so that list stays empty and refuses everything it guards.
CSyncRoots CSyncRoots::FromEnvironment() {
  CSyncRoots roots;
  for (const std::string& ip : SplitList(std::getenv(kTrustVariable), true)) {
    if (!roots.AddTrusted(ip)) {
      TEE_LOG(LOG_WARNING, "SyncServer", "%s: \"%s\" is not an IPv4 address; ignored\n", kTrustVariable, ip.c_str());
    }
  }
  for (const std::string& dir : SplitList(std::getenv(kRootVariable), false)) {
    if (!roots.AddRoot(dir)) {
      TEE_LOG(LOG_WARNING, "SyncServer", "%s: \"%s\" is not an existing folder; ignored\n", kRootVariable,
              dir.c_str());
    }
  }
  return roots;
}

bool CSyncRoots::AddTrusted(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  // Kept in host order so it compares directly with the value Trusts receives.
  m_Trusted.push_back(ntohl(a.s_addr));
  return true;
}

bool CSyncRoots::AddRoot(const std::string& dir) {
  char real[PATH_MAX];
  // realpath resolves links and relative parts, so roots compare by their real location.
  if (dir.empty() || !::realpath(dir.c_str(), real)) return false;
  struct stat st;
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  m_Roots.emplace_back(real);
  return true;
}

bool CSyncRoots::Trusts(uint32_t hostOrderIp) const {
  for (uint32_t ip : m_Trusted) {
    if (ip == hostOrderIp) return true;
  }
  return false;
}

bool CSyncRoots::Resolve(const std::string& path, std::string* root, std::string* rel, std::string* why) const {
  if (m_Roots.empty()) {
    *why = std::string("no folder may receive a sync (setting ") + kRootVariable + " / --sync-root is empty)";
    return false;
  }
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p[0] != '/') {
    *why = "the path is not absolute";
    return false;
  }
  if (p.find('\0') != std::string::npos) {
    *why = "the path holds a NUL byte";
    return false;
  }
  // Lexical normalisation; ".." above "/" is refused rather than clamped.
  std::vector<std::string> parts;
  size_t pos = 0;
  // Walks every '/'-separated component, including the empty one after a trailing '/'. Example:
  // "/srv/games/./a/../b" gives parts srv, games, b.
  while (pos <= p.size()) {
    const size_t next = p.find('/', pos);
    const std::string part = p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (part == "..") {
      if (parts.empty()) {
        *why = "the path climbs above /";
        return false;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // The root that holds the path, by whole components. The roots are real paths; the
  // path below one is walked later without following any link.
  for (const std::string& r : m_Roots) {
    std::vector<std::string> rootParts;
    // Starts at 1 to skip the leading '/'; the root "/" yields no components and so holds every
    // path.
    size_t rp = 1;
    while (rp < r.size()) {
      const size_t next = r.find('/', rp);
      rootParts.push_back(r.substr(rp, next == std::string::npos ? std::string::npos : next - rp));
      if (next == std::string::npos) break;
      rp = next + 1;
    }
    // A root deeper than the path cannot hold it, and the whole-component comparison keeps
    // "/srv/game" from matching a path under "/srv/games".
    if (rootParts.size() > parts.size()) continue;
    bool under = true;
    for (size_t i = 0; i < rootParts.size() && under; ++i) under = rootParts[i] == parts[i];
    if (!under) continue;
    *root = r;
    rel->clear();
    // Example: root "/srv/games" with parts srv, games, b gives rel "b"; the root itself gives "".
    for (size_t i = rootParts.size(); i < parts.size(); ++i) {
      if (!rel->empty()) rel->push_back('/');
      *rel += parts[i];
    }
    return true;
  }
  *why = "the path lies under none of the folders allowed to receive a sync";
  return false;
}
