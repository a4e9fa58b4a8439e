#pragma once
// The tables `tovrek status` prints from a tracker's status document (/status.json): the
// totals, one line per game (name, id, version, machines by state, speed, bytes) and one
// per machine and game (address, kind, state in words, progress, speed, last seen).
//
// The document comes from the network: any JSON (or none) is taken without a crash,
// missing or mistyped fields show as empty or 0, and names are cleaned of control
// characters so a game name cannot move the terminal's cursor or change its colours.
// Pure; no I/O.

#include <string>

namespace tovrek::cli {

// false when `body` is no JSON object; otherwise true with the tables in `out`.
bool StatusTables(const std::string& body, std::string* out);

}  // namespace tovrek::cli
