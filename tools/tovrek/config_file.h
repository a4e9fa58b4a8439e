#pragma once
// The configuration file of the long-running commands (share, tracker, node, get): an INI
// file whose section named after the command ([share], [tracker], [node], [get]) holds
// that command's long options without their dashes, one "key = value" a line:
//
//   [share]
//   port = 6000
//   home = /var/lib/tovrek/share
//   tracker = 10.0.0.1:7000 10.0.0.2:7000   ; repeatable options: values split at blanks
//   dirs = /games/racer "/games/chess club"  ; the positional arguments, by their name
//   trace = false                            ; flags: true or false
//
// Lines starting with '#' or ';' are comments, as is the rest of a line after " ;". One
// file may hold the sections of several commands; each command reads only its own. An
// option given on the command line wins over the file. A missing file, an unknown key, a
// key given twice or a flag that is neither true nor false stops the command before
// anything starts, naming the file, line and key; values the options refuse (a port out
// of range) are named by the option's own check, with the file said beside it.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tovrek::cli {

// Adds --config FILE to `cmd` (for its help; ExpandConfigFile does the reading).
void AddConfigFileOption(CLI::App* cmd);

// `args` is the command line without the program name (args[0] the command). When it
// holds --config FILE (or --config=FILE) for a command that has the option, the file's
// section is read and the options it sets that the command line does not are added;
// --config itself is taken out. `used` gets "FILE [section]" when a file was read. false,
// with what is wrong on standard error, when the file cannot be used.
bool ExpandConfigFile(const CLI::App& app, std::vector<std::string>* args, std::string* used);

// `tovrek tracker --config FILE` once took the tracker's XML configuration; a FILE that is
// XML (its first non-blank character is '<') is still taken so, as --xml-config.
void RouteTrackerXmlConfig(std::vector<std::string>* args);

}  // namespace tovrek::cli
