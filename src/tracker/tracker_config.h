#pragma once
// The embedded tracker's XML configuration: first the node elements (ports, bind
// addresses, "RegServer", see NodeXmlConfig), whose failure fails this configuration too;
// then "UserName" and "Password" (both required), "ClientKeepLive" (decimal seconds,
// optional) and any number of "DoubleIp" elements ("a.b.c.d:e.f.g.h", two addresses of one
// server).
//
// The password may instead come from a setting (`passwordSetting`, e.g. an environment
// variable of the process), so it need not sit in a file beside the program; when given it
// wins over the element and the element may be left out. The password is never printed.
//
// Parsing does no I/O; LoadTrackerConfig reads the file (bounded) and parses it.
// Threads: any.

#include <string>

#include "node/node_xml_config.h"
#include "tracker/tracker_setup.h"

struct TrackerConfig {
  NodeXmlConfig node;
  // Credentials, keep-alive and address pairs; `upstream` holds the RegServers given as
  // dotted addresses (names are resolved by whoever applies the configuration).
  TrackerSetup setup;
};

constexpr size_t kMaxTrackerConfigBytes = 1024 * 1024;

// 0, or -1 (not XML, node elements failed, credentials missing).
int ParseTrackerConfig(const char* xml, const std::string* passwordSetting, TrackerConfig* out);
// The same for a file; -1 also when it cannot be read or is larger than the limit.
int LoadTrackerConfig(const std::string& path, const std::string* passwordSetting, TrackerConfig* out);
