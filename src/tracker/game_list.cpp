/*
 * Turns the game list text into entries. Parse checks the size and the root, then reads each child
 * element of the root, whatever its name, through Field. It replaces the stored list only once the
 * walk has finished; a failed parse leaves the old list in place.
 */
#include "tracker/game_list.h"

#include <tinyxml2.h>

#include "runtime/tee_text.h"

namespace {

// A field from a child element or, failing that, an attribute; cut at kMaxField.
std::string Field(const tinyxml2::XMLElement* e, const char* name) {
  const char* text = nullptr;
  // An empty child element has no text, so the attribute of the same name is tried next.
  if (const tinyxml2::XMLElement* c = e->FirstChildElement(name)) text = c->GetText();
  if (!text) text = e->Attribute(name);
  std::string out = text ? text : "";
  const size_t b = out.find_first_not_of(" \t\r\n");
  const size_t end = out.find_last_not_of(" \t\r\n");
  out = b == std::string::npos ? std::string() : out.substr(b, end - b + 1);
  if (out.size() > CGameList::kMaxField) out.resize(CGameList::kMaxField);
  return out;
}

}  // namespace

int CGameList::Parse(const std::string& xml) {
  if (xml.size() > kMaxBytes) return -1;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return -1;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || std::string(root->Name()) != "ListRoot") return -1;
  std::vector<GameListEntry> entries;
  // Elements past kMaxEntries are dropped without failing the parse.
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e && entries.size() < kMaxEntries;
       e = e->NextSiblingElement()) {
    GameListEntry g;
    g.id = Field(e, "GameId");
    g.name = Field(e, "GameName");
    g.source = Field(e, "ProductSource");
    g.version = Field(e, "Version");
    const std::string hash = Field(e, "IndexHash");
    // Exactly 40 hex digits decode to the 20 hash bytes; any other length or a bad digit leaves
    // hasHash false but still keeps the entry.
    g.hasHash = hash.size() == 40 && tee_hex_decode(hash.c_str(), 20, g.hash.data()) == 0;
    entries.push_back(std::move(g));
  }
  m_Entries = std::move(entries);
  return 0;
}
