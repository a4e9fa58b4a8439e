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

// The name as a path relative to the game directory ('/' separated), for the runtime's
// link-refusing helpers (runtime/tee_safe_path.h).
std::string SeedNameToRel(std::string_view name);

// The form two names are compared in: lower-cased, '/' read as '\'.
std::string NameKey(std::string_view name);

// True when a component of the name is a state file's name, or starts with one, in any
// case (".TOVREK_SEED_INFO.tmp" too): a seed naming one would have the game's own state
// cut, renamed or blocked by a folder.
bool NamesStateFile(std::string_view name);

// ASCII lower case of every byte, as the name comparisons of the content store use.
std::string LowerName(std::string_view name);

// root without one trailing '\' or '/'.
std::string StripOneSeparator(std::string_view root);

// 40 upper-case hex digits of a 20-byte hash.
std::string HashHex(const unsigned char* hash20);
