/*
 * Reads the lock IP from the environment or from the file in the program directory, and checks the
 * text with inet_pton.
 */
#include "node/lock_ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/console_sink.h"
#include "runtime/tee_path.h"

std::string ParseLockIp(const char* text) {
  if (!text) return "";
  char ip[16] = {};
  // At most 15 characters up to the line end, as the file has always been read.
  if (std::sscanf(text, "%15[^\r\n]", ip) != 1) return "";
  if (ip[0] < '1' || ip[0] > '9') return "";
  in_addr addr{};
  if (inet_pton(AF_INET, ip, &addr) != 1) {
    TEE_CONSOLE("LOCK IP %s is no IPv4 address and is ignored.\n", ip);
    return "";
  }
  return ip;
}

std::string ReadLockIp(bool* fromFile) {
  std::string ip;
  if (fromFile) *fromFile = false;
  // A variable that is set but empty counts as unset, so the file is read instead.
  if (const char* env = std::getenv(kLockIpEnv); env && *env) {
    ip = ParseLockIp(env);
  } else {
    std::string path = tee_program_path(kLockIpFile);
    if (FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, f)) ip = ParseLockIp(line);
      // fromFile becomes true only when the file gave an accepted address, not merely when the
      // file opened.
      if (fromFile) *fromFile = !ip.empty();
      std::fclose(f);
    }
  }
  return ip;
}
