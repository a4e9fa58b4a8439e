#pragma once
// Rules for the relative names a seed carries. Names arrive from the network, so before a
// name may touch the disk it must stay inside the game directory: it starts with a
// separator and has no empty, "." or ".." component, no drive prefix and no NUL byte.
// Inside seeds, URLs and packets names keep their backslashes; SeedNameToPath converts
// only where a path meets the file system.

#include <string>
#include <string_view>

bool IsSafeSeedName(std::string_view name);

// root + name with every backslash turned into '/' (root loses one trailing separator).
std::string SeedNameToPath(std::string_view root, std::string_view name);

// ASCII lower case of every byte, as the name comparisons of the content store use.
std::string LowerName(std::string_view name);

// root without one trailing '\' or '/'.
std::string StripOneSeparator(std::string_view root);

// 40 upper-case hex digits of a 20-byte hash.
std::string HashHex(const unsigned char* hash20);
