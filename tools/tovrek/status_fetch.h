#pragma once
// Reading a tracker's /status.json for `tovrek status`: the URL is checked before any
// connection (and what is wrong with it said exactly), then one bounded HTTP/1.1 GET is
// made with Basic credentials when a user is given.

#include <cstdint>
#include <string>

namespace tovrek::cli {

struct StatusUrl {
  std::string host;  // as given (an IPv4 address or a name)
  uint16_t port = 0;
  std::string path;  // "/status.json"
};

// "" when `url` is "http://HOST[:PORT][/]" or ends in "/status.json" (port 80 when none);
// else what is wrong with it.
std::string ParseStatusUrl(const std::string& url, StatusUrl* out);

// GETs the status document. 0 with the body; otherwise -1 with `error` saying what failed
// (name not resolved, connection refused, timeout, HTTP status, credentials asked).
int FetchStatus(const StatusUrl& url, const std::string& user, const std::string& password, int timeoutMs,
                std::string* body, std::string* error);

}  // namespace tovrek::cli
