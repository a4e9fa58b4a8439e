#pragma once
// The two state files in the root of a game directory, which let a download survive a
// restart: ".tovrek_seed_info" holds the seed byte for byte (its last 20 bytes are the
// seed hash), ".tovrek_bitmap_info" the serialised block-presence window (first slot 0,
// window = the game's block count). Both are replaced crash-safely: the bytes go to a
// temporary file beside the target, are flushed to the device and renamed over it, so a
// crash leaves either the old or the new file, never a torn one. Safe on any thread for
// different directories.

#include <cstdint>
#include <string>
#include <vector>

#include "content/seed_info.h"

class CBufferSnapshot;

// Reads a whole regular file of at most max_len bytes; false when it cannot be read, is
// larger, or is anything but a regular file (a FIFO or device would block or never end).
// A link at `path` is followed: the path is the operator's choice.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, uint64_t max_len);

std::string SeedStatePath(const std::string& game_dir);
std::string BitmapStatePath(const std::string& game_dir);

// Creates the game directory when missing, then writes the state file. 0 or -1.
int SaveSeedState(const std::string& game_dir, const std::vector<uint8_t>& seed_bytes);
int SaveBitmapState(const std::string& game_dir, const CBufferSnapshot& window);

enum class StateLoad { kOk, kMissing, kUnusable };

// The state files are opened only as regular files reached without a link; anything else
// standing at their names counts as missing.
// Parses the stored seed (always verified).
StateLoad LoadSeedState(const std::string& game_dir, SeedPtr* seed);
// The stored window, only when it parses, starts at slot 0, covers exactly `block_count`
// slots and carries exactly the bytes that window needs.
StateLoad LoadBitmapState(const std::string& game_dir, uint32_t block_count, CBufferSnapshot* window);
