/*
 * Turns the tracker's XML text into a TrackerConfig: ParseNodeXmlConfig reads the node part first,
 * then the same text is loaded as an mxml tree and searched for credentials, keep-alive, table
 * bounds and DoubleIp pairs. All values go into a local TrackerConfig that is moved into `out`
 * only on success, so a failed parse leaves `out` as it was. LoadTrackerConfig reads a regular
 * file of at most kMaxTrackerConfigBytes and passes its text to the parser.
 */
#include "tracker/tracker_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mxml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "runtime/console_sink.h"
#include "tracker/page_html.h"

namespace {

// Lets unique_ptr free the whole tree with mxmlDelete on every return path of ParseTrackerConfig.
struct MxmlDeleter {
  void operator()(mxml_node_t* n) const { mxmlDelete(n); }
};

// Installed through mxmlSetErrorCallback; a null message prints as an empty line instead of
// passing null to the format.
void XmlError(const char* message) { TEE_CONSOLE_ERR("mxml: %s\n", message ? message : ""); }

// Text of the first element `name` anywhere in the tree, trimmed; false when absent.
bool FirstText(mxml_node_t* tree, const char* name, std::string* out) {
  mxml_node_t* n = mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND);
  if (!n) return false;
  std::string text;
  for (mxml_node_t* c = mxmlGetFirstChild(n); c; c = mxmlGetNextSibling(c)) {
    if (const char* o = mxmlGetOpaque(c)) text += o;
  }
  // Trimming example: "  12\n" gives b=2, e=3 and so "12"; a blank element yields "" but the
  // function still returns true.
  const size_t b = text.find_first_not_of(" \t\r\n");
  const size_t e = text.find_last_not_of(" \t\r\n");
  *out = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  return true;
}

bool ParseIp(const std::string& text, uint32_t* ip) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *ip = ntohl(a.s_addr);
  return true;
}

}  // namespace

int ParseTrackerConfig(const char* xml, const std::string* passwordSetting, TrackerConfig* out) {
  if (!xml || !out) return -1;
  TrackerConfig cfg;
  // The node elements are parsed first; if they fail, nothing below runs and the call returns -1.
  if (ParseNodeXmlConfig(xml, &cfg.node) != 0) return -1;
  mxmlSetErrorCallback(&XmlError);
  std::unique_ptr<mxml_node_t, MxmlDeleter> tree(mxmlLoadString(nullptr, xml, MXML_OPAQUE_CALLBACK));
  if (!tree) return -1;

  const bool hasUser = FirstText(tree.get(), "UserName", &cfg.setup.userName);
  const bool hasPassword = FirstText(tree.get(), "Password", &cfg.setup.password);
  // A given setting replaces the element's text even when the element is present.
  if (passwordSetting) cfg.setup.password = *passwordSetting;
  if (!hasUser || (!hasPassword && !passwordSetting)) {
    TEE_CONSOLE("Config File Mis Found UserName or Password element Doulbe check it!\n");
    return -1;
  }

  std::string text;
  if (FirstText(tree.get(), "ClientKeepLive", &text)) {
    // Example: "30" sets 30 seconds; "0", "70000", "30s" or "" keep the default.
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // Out-of-range or non-decimal text keeps the default rather than wrapping to 16 bits.
    if (!errno && end != text.c_str() && !*end && v > 0 && v <= 65535) {
      cfg.setup.keepAliveSec = static_cast<uint16_t>(v);
    }
  }

  // Table bounds: a count each, 0 switches the bound off; unreadable text keeps the default.
  const struct {
    const char* element;
    uint32_t* value;
  } bounds[] = {
      {"MaxPeersPerAddress", &cfg.setup.limits.peersPerAddress},
      {"MaxGamesPerPeer", &cfg.setup.limits.gamesPerPeer},
      {"MaxPeers", &cfg.setup.limits.maxPeers},
      {"MaxGames", &cfg.setup.limits.maxGames},
      {"JoinPeersPerAddress", &cfg.setup.limits.joinPeersPerAddress},
  };
  for (const auto& bound : bounds) {
    if (!FirstText(tree.get(), bound.element, &text)) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // strtoul accepts a leading minus and wraps the result, so a negative count is refused by its
    // first character. "0" passes and switches the bound off.
    if (!errno && end != text.c_str() && !*end && text[0] != '-' && v <= UINT32_MAX) {
      *bound.value = static_cast<uint32_t>(v);
    } else {
      TEE_CONSOLE("%s: \"%s\" is not a count; the default %u stays\n", bound.element, text.c_str(), *bound.value);
    }
  }

  // Each search resumes after the previous match, so every DoubleIp element is visited once, in
  // document order.
  for (mxml_node_t* n = mxmlFindElement(tree.get(), tree.get(), "DoubleIp", nullptr, nullptr, MXML_DESCEND); n;
       n = mxmlFindElement(n, tree.get(), "DoubleIp", nullptr, nullptr, MXML_DESCEND)) {
    std::string pair;
    for (mxml_node_t* c = mxmlGetFirstChild(n); c; c = mxmlGetNextSibling(c)) {
      if (const char* o = mxmlGetOpaque(c)) pair += o;
    }
    const size_t b = pair.find_first_not_of(" \t\r\n");
    const size_t e = pair.find_last_not_of(" \t\r\n");
    // Blank elements are skipped without a message.
    if (b == std::string::npos) continue;
    pair = pair.substr(b, e - b + 1);
    // Splits at the first colon; malformed halves make the pair skipped silently.
    const size_t colon = pair.find(':');
    AddressPair p;
    if (colon == std::string::npos || !ParseIp(pair.substr(0, colon), &p.first) ||
        !ParseIp(pair.substr(colon + 1), &p.second)) {
      continue;
    }
    TEE_CONSOLE("Begin Ip:%s->", IpText(p.first).c_str());
    TEE_CONSOLE("End Ip:%s\n", IpText(p.second).c_str());
    cfg.setup.doubleIps.push_back(p);
  }

  // Only RegServers given as dotted addresses enter `upstream`; named ones are left out here.
  for (const NodeXmlConfig::Server& s : cfg.node.servers) {
    uint32_t ip = 0;
    if (ParseIp(s.host, &ip)) cfg.setup.upstream.emplace_back(ip, s.port);
  }
  *out = std::move(cfg);
  return 0;
}

int LoadTrackerConfig(const std::string& path, const std::string* passwordSetting, TrackerConfig* out) {
  // O_NONBLOCK: a FIFO put in the configuration's place does not hang the start.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  std::string text;
  // Anything but a regular file within the size limit fails before reading.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxTrackerConfigBytes;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      // Stops at end of file or on error; the resize below then keeps only the bytes actually
      // read.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  // Closed on both paths before parsing, so the parse never holds the descriptor.
  close(fd);
  if (!ok) return -1;
  return ParseTrackerConfig(text.c_str(), passwordSetting, out);
}
