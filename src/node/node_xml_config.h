#pragma once
// NodeXmlConfig: the XML configuration of a node that runs in the tracker role. Elements
// may appear anywhere in the tree and repeat:
//
//   <BindUdpPort>, <BindTcpPort>, <BindHttpPort>, <SyncTcpPort>   decimal ports to bind
//   <BindIp>       dotted IPv4 address to bind on (invalid text is skipped)
//   <RegServer>    host[:port] of the tracker to register with (port 5000 by default);
//                  at least one is required
//
// Parsing does no I/O and no name resolution, so it is safe on any thread and on any text;
// the node resolves the servers when it applies the configuration.

#include <cstdint>
#include <string>
#include <vector>

struct NodeXmlConfig {
  struct Port {
    uint16_t port;
    int kind;  // 1 UDP, 0 TCP, 3 HTTP, 4 sync
  };
  struct Server {
    std::string host;
    uint16_t port;
  };
  std::vector<Port> ports;         // in document order
  std::vector<uint32_t> bind_ips;  // host order
  std::vector<Server> servers;
};

constexpr uint16_t kDefaultRegServerPort = 5000;

// 0, or -1 when the text is no XML document or names no RegServer.
int ParseNodeXmlConfig(const char* xml, NodeXmlConfig* out);
