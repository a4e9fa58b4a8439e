#pragma once
// The lock IP: an IPv4 address the node binds every listener on and uses as its own
// address, for a multi-homed machine or several nodes side by side on 127.0.0.x.
//
// It comes from the environment variable TOVREK_LOCK_IP or, when that is not set, from
// the first line of "lock_ip.txt" in the program directory. The file is how a machine
// being looked after is marked, so it also opens the debug console; the variable is how a
// host (the `tovrek` command's --lock-ip) only chooses the address, and opens nothing. Only the first 15 characters
// up to the line end count; a text that does not start with a digit 1 to 9 (0.0.0.0, an
// empty line) or is no dotted IPv4 address leaves the node unlocked.
//
// Threads: ReadLockIp is a pure function of its inputs; the engine keeps the value in the
// node it builds (see api/engine.h).

#include <string>

constexpr const char* kLockIpFile = "lock_ip.txt";
constexpr const char* kLockIpEnv = "TOVREK_LOCK_IP";

// Applies the rules above to one candidate text (a line of the file or the variable);
// returns the address text, or "" when it is not taken.
std::string ParseLockIp(const char* text);

// The lock IP of this process ("" for none): the variable wins over the file. With
// `fromFile` given, it says whether the address came from the file (the engine then
// opens the debug console and prints "LOCK IP %s, len=%d." there).
std::string ReadLockIp(bool* fromFile = nullptr);
