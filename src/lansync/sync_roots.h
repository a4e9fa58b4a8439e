#pragma once
// CSyncRoots: who may order this node about and where. A sync-to order makes this node
// delete everything under a path that the order's seed does not name, and a deploy order
// makes it download a game, so both are accepted only from addresses the operator listed
// ("trust"), and a sync-to path must lie under one of the folders the operator allowed
// ("sync roots"). An empty list refuses everything it guards.
//
// The lists come from the environment of the process that runs the engine:
//   TOVREK_SYNC_TRUST  IPv4 addresses, one per line (or separated by ',' or ' ')
//   TOVREK_SYNC_ROOT   folders, one per line
// (`tovrek node|share --trust IP --sync-root DIR` set them.) Roots are resolved once, when
// the lists are loaded; an order's path is then normalised lexically, may not climb out of
// its root, and is later walked below the root without following links, so a link planted
// inside a root cannot lead the copy out of it.
//
// Threads: built once, then read-only; any thread may read it.

#include <cstdint>
#include <string>
#include <vector>

class CSyncRoots {
 public:
  static constexpr const char* kTrustVariable = "TOVREK_SYNC_TRUST";
  static constexpr const char* kRootVariable = "TOVREK_SYNC_ROOT";

  CSyncRoots() = default;
  // Reads both variables. Unusable entries are skipped with a log line.
  static CSyncRoots FromEnvironment();

  // Adds a trusted address (dotted IPv4 text); false when it is not one.
  bool AddTrusted(const std::string& ip);
  // Adds an allowed root; it must be an existing folder (its real path is kept).
  bool AddRoot(const std::string& dir);

  bool HasTrusted() const { return !m_Trusted.empty(); }
  bool HasRoots() const { return !m_Roots.empty(); }
  // hostOrderIp: as CInetAddr::GetIp gives it.
  bool Trusts(uint32_t hostOrderIp) const;

  // Places an order's path: '\' is read as '/', the path must be absolute, "." and empty
  // components are dropped and ".." takes one back, never above the root that ends up
  // holding it. On success *root is the allowed root (real path) and *rel the path below
  // it ('/' separated, "" for the root itself). false with the reason in *why.
  bool Resolve(const std::string& path, std::string* root, std::string* rel, std::string* why) const;

  const std::vector<std::string>& Roots() const { return m_Roots; }

 private:
  std::vector<uint32_t> m_Trusted;
  std::vector<std::string> m_Roots;
};
