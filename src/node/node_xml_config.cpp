/*
 * Turns an XML configuration text into a NodeXmlConfig. The text is parsed into a tree, every
 * element of each wanted name is found anywhere in it, and its trimmed text is checked and
 * appended. The result reaches *out only when at least one registration server was found.
 */
#include "node/node_xml_config.h"

#include <arpa/inet.h>
#include <mxml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/console_sink.h"

namespace {

// The XML library writes its parse errors to standard error unless told otherwise; they
// are console lines of the engine like any other.
void XmlError(const char* message) { TEE_CONSOLE_ERR("mxml: %s\n", message ? message : ""); }

// Lets unique_ptr free the whole tree on every return path of ParseNodeXmlConfig.
struct MxmlDeleter {
  void operator()(mxml_node_t* n) const { mxmlDelete(n); }
};

// The text inside an element ("" when empty).
std::string ElementText(mxml_node_t* element) {
  std::string text;
  for (mxml_node_t* c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
    if (const char* o = mxmlGetOpaque(c)) text += o;
  }
  // Trims blanks, tabs and line ends at both ends: "  7000\n" becomes "7000", and all-blank text
  // becomes empty.
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// A decimal port 1-65535; 0 for anything else.
uint16_t ParsePort(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Checking *end rejects trailing text: "80x", "70000" and "0" all give 0.
  if (errno || *end || v == 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

template <class Fn>
void ForEach(mxml_node_t* tree, const char* name, Fn&& fn) {
  for (mxml_node_t* n = mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND); n;
       n = mxmlFindElement(n, tree, name, nullptr, nullptr, MXML_DESCEND)) {
    fn(ElementText(n));
  }
}

}  // namespace

int ParseNodeXmlConfig(const char* xml, NodeXmlConfig* out) {
  if (!xml || !out) return -1;
  mxmlSetErrorCallback(&XmlError);
  std::unique_ptr<mxml_node_t, MxmlDeleter> tree(mxmlLoadString(nullptr, xml, MXML_OPAQUE_CALLBACK));
  if (!tree) return -1;
  NodeXmlConfig cfg;
  const struct {
    const char* element;
    int kind;
  } kPorts[] = {{"BindUdpPort", 1}, {"BindHttpPort", 3}, {"BindTcpPort", 0}, {"SyncTcpPort", 4}};
  // Ports keep document order within their kind; the node binds kind by kind anyway.
  for (const auto& p : kPorts) {
    // The resulting ports are grouped by kind in table order: all UDP, then HTTP, TCP and sync.
    ForEach(tree.get(), p.element, [&](const std::string& t) {
      if (uint16_t port = ParsePort(t)) cfg.ports.push_back({port, p.kind});
    });
  }
  ForEach(tree.get(), "BindIp", [&](const std::string& t) {
    in_addr a{};
    if (inet_pton(AF_INET, t.c_str(), &a) == 1) cfg.bind_ips.push_back(ntohl(a.s_addr));
  });
  ForEach(tree.get(), "RegServer", [&](const std::string& t) {
    if (t.empty()) return;
    NodeXmlConfig::Server s{t, kDefaultRegServerPort};
    // The last colon splits host from port: "host:6000" gives port 6000, an unreadable port keeps
    // 5000, and ":6000" leaves an empty host that is skipped.
    if (size_t colon = t.rfind(':'); colon != std::string::npos) {
      s.host = t.substr(0, colon);
      uint16_t port = ParsePort(t.substr(colon + 1));
      if (port) s.port = port;
    }
    if (!s.host.empty()) cfg.servers.push_back(std::move(s));
  });
  // cfg stays local until here, so on -1 *out keeps what it held.
  if (cfg.servers.empty()) return -1;
  *out = std::move(cfg);
  return 0;
}
