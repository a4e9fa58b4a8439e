#pragma once
// CGameList: the game list the content-management host hands out, stored as
// "GameInfo.xml" in the program directory and read here. Root element "ListRoot"; each
// child element is one game, whose fields are taken from child elements or attributes of
// the same name: "IndexHash" (the game hash, 40 hexadecimal digits), "ProductSource",
// and, when present, "GameId", "GameName" and "Version" (the operator's own version text). An entry without a readable IndexHash is
// kept with `hasHash` false, so the check page can show it as broken.
//
// The text comes from another host: the reader caps the document and the entry count and
// keeps every field as plain text (the page escapes it).
// Threads: parse once, then read-only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct GameListEntry {
  std::string id;
  std::string name;
  std::string source;
  std::string version;
  std::array<uint8_t, 20> hash{};
  bool hasHash = false;
};

class CGameList {
 public:
  static constexpr const char* kFileName = "GameInfo.xml";
  static constexpr size_t kMaxBytes = 8 * 1024 * 1024;
  static constexpr size_t kMaxEntries = 100000;
  static constexpr size_t kMaxField = 256;

  // 0, or -1 when the text is no XML document with a "ListRoot" root.
  int Parse(const std::string& xml);
  const std::vector<GameListEntry>& Entries() const { return m_Entries; }

 private:
  std::vector<GameListEntry> m_Entries;
};
