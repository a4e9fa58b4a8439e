/*
 * Turns one command's section of an INI file into extra command-line arguments before they are
 * parsed. ExpandConfigFile finds and removes --config for the named sub-command, then streams the
 * file through inih. ReadLine counts lines and notes indentation, so OnValue can tell a
 * continuation line from a repeated key. OnValue collects the values of the command's own section
 * into a Reading, in file order, and ExpandConfigFile turns each key into --key arguments,
 * skipping keys the command line already sets. Positional values go after "--" only when the
 * command line has none. RouteTrackerXmlConfig renames --config to --xml-config for tracker when
 * the file starts like XML.
 */
#include "config_file.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <CLI/CLI.hpp>

namespace tovrek::cli {
namespace {

// A configuration file is a few dozen lines; anything far larger is the wrong file.
constexpr std::streamoff kMaxConfigBytes = 1 << 20;

// All values one key collected, across its continuation lines, and the line where the key first
// appeared, which error messages cite.
struct Entry {
  std::vector<std::string> values;
  int line = 0;
};

// State shared by ReadLine and OnValue through inih's user pointer during one parse; ReadLine sets
// line and indented for the line that OnValue is then called about.
struct Reading {
  FILE* file = nullptr;
  int line = 0;  // of the line inih handed over last (our reader counts them)
  bool indented = false;  // that line starts with a blank: it continues the key above
  std::string section;
  // The map sorts by key, so order keeps the keys in the file's own order and the options are
  // added as written.
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;
  // Set by OnValue when a key repeats; ExpandConfigFile prints it in preference to the error line
  // that inih returns.
  std::string problem;
  // Key and line of the last accepted value, so a run of indented lines, each directly below the
  // one before, keeps extending the same key.
  std::string lastKey;
  int lastLine = 0;
};

// Splits at blanks; "double quotes" keep blanks inside one value.
std::vector<std::string> SplitValues(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  // Quotes may sit inside a token: a "b c"d gives "a" and "b cd"; a bare "" gives one empty value
  // because the quote sets any; an unclosed quote keeps the rest of the line, blanks included.
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

char* ReadLine(char* buf, int size, void* user) {
  auto* r = static_cast<Reading*>(user);
  char* got = std::fgets(buf, size, r->file);
  if (got) {
    ++r->line;
    // OnValue needs this to tell an indented continuation of a key from the same key written
    // again.
    r->indented = buf[0] == ' ' || buf[0] == '\t';
  }
  return got;
}

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<Reading*>(user);
  const int line = r->line;
  // Keys in other commands' sections are skipped without being checked or stored.
  if (r->section != section) return 1;
  const std::string key = name;
  auto [it, fresh] = r->entries.try_emplace(key);
  if (fresh) {
    it->second.line = line;
    r->order.push_back(key);
  } else if (!(r->indented && r->lastKey == key && r->lastLine + 1 == line)) {
    // An indented line right below adds values to its key; the same key again is a mistake.
    r->problem = "line " + std::to_string(line) + ": \"" + key + "\" is given a second time (line " +
                 std::to_string(it->second.line) + ")";
    // Returning 0 makes inih count an error, but problem is the text that gets printed.
    return 0;
  }
  r->lastKey = key;
  r->lastLine = line;
  for (std::string& v : SplitValues(value)) it->second.values.push_back(std::move(v));
  return 1;
}

// Only long names are matched, as "--name" or "--name=value"; args[0], the command, is skipped.
bool OnCommandLine(const std::vector<std::string>& args, const CLI::Option* opt) {
  for (size_t i = 1; i < args.size(); ++i) {
    for (const std::string& name : opt->get_lnames()) {
      const std::string flag = "--" + name;
      if (args[i] == flag || args[i].rfind(flag + "=", 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

void AddConfigFileOption(CLI::App* cmd) {
  cmd->add_option("--config", "INI file with this command's options in the section named after it (the command "
                              "line wins)");
}

bool ExpandConfigFile(const CLI::App& app, std::vector<std::string>* args, std::string* used) {
  if (args->empty()) return true;
  const CLI::App* cmd = nullptr;
  try {
    // An unknown command name throws here; the arguments are then left as they are.
    cmd = app.get_subcommand((*args)[0]);
  } catch (const CLI::OptionNotFound&) {
    return true;
  }
  if (!cmd || !cmd->get_option_no_throw("--config")) return true;
  std::string file;
  for (size_t i = 1; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    // Only the first --config is taken out, with its value as the next argument or after '='; a
    // --config with nothing after it stays in args.
    if (a == "--config" && i + 1 < args->size()) {
      file = (*args)[i + 1];
      args->erase(args->begin() + static_cast<std::ptrdiff_t>(i), args->begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
    if (a.rfind("--config=", 0) == 0) {
      file = a.substr(9);
      args->erase(args->begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (file.empty()) return true;
  const std::string section = (*args)[0];
  // Opened at the end so tellg gives the size, which is checked against kMaxConfigBytes (1 MiB)
  // before any parsing.
  std::ifstream probe(file, std::ios::binary | std::ios::ate);
  if (!probe) {
    std::fprintf(stderr, "--config %s: cannot open it: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  if (probe.tellg() > kMaxConfigBytes) {
    std::fprintf(stderr, "--config %s: larger than 1 MiB, not a configuration file\n", file.c_str());
    return false;
  }
  Reading reading;
  reading.section = section;
  reading.file = std::fopen(file.c_str(), "r");
  if (!reading.file) {
    std::fprintf(stderr, "--config %s: cannot open it: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  // A positive rc is the line of inih's first error; a negative one means the file could not be
  // read.
  const int rc = ini_parse_stream(&ReadLine, &reading, &OnValue, &reading);
  std::fclose(reading.file);
  if (rc != 0 || !reading.problem.empty()) {
    std::fprintf(stderr, "--config %s: %s\n", file.c_str(),
                 !reading.problem.empty() ? reading.problem.c_str()
                 : rc > 0 ? ("line " + std::to_string(rc) + " is no \"key = value\" nor [section]").c_str()
                          : "cannot be read");
    return false;
  }
  *used = file + " [" + section + "]";
  // Example: [share] with port = 6000 and trace = true becomes --port 6000 --trace, inserted right
  // after the command name.
  std::vector<std::string> options, positionals;
  for (const std::string& key : reading.order) {
    const Entry& e = reading.entries[key];
    const CLI::Option* opt = cmd->get_option_no_throw("--" + key);
    // config cannot set itself; a key that is no long option may still name a positional argument.
    if (!opt || key == "config") {
      // A positional argument is named without dashes.
      opt = cmd->get_option_no_throw(key);
      // Only an option with neither long nor short names counts as positional.
      if (!opt || !opt->get_lnames().empty() || opt->get_snames().size() > 0) opt = nullptr;
      if (!opt) {
        std::fprintf(stderr, "--config %s: line %d: [%s] has no option \"%s\" (tovrek %s --help lists them)\n",
                     file.c_str(), e.line, section.c_str(), key.c_str(), section.c_str());
        return false;
      }
      positionals.insert(positionals.end(), e.values.begin(), e.values.end());
      continue;
    }
    // The command line wins, so a key it already sets adds nothing.
    if (OnCommandLine(*args, opt)) continue;
    // A flag takes no value: true adds it, false leaves it out, and a key without value counts as
    // true.
    if (opt->get_expected_max() == 0) {
      // A flag.
      const std::string v = e.values.empty() ? "true" : e.values[0];
      if (e.values.size() > 1 || (v != "true" && v != "false")) {
        std::fprintf(stderr, "--config %s: line %d: %s wants true or false\n", file.c_str(), e.line, key.c_str());
        return false;
      }
      if (v == "true") options.push_back("--" + key);
      continue;
    }
    if (e.values.empty()) {
      std::fprintf(stderr, "--config %s: line %d: %s has no value\n", file.c_str(), e.line, key.c_str());
      return false;
    }
    // Repeatable options get one --key for each value.
    for (const std::string& v : e.values) {
      options.push_back("--" + key);
      options.push_back(v);
    }
  }
  args->insert(args->begin() + 1, options.begin(), options.end());
  if (!positionals.empty()) {
    // Positional arguments on the command line replace the file's list. An argument is
    // positional unless it is an option or the value of the option before it.
    bool commandLineHasThem = false;
    for (size_t i = 1 + options.size(); i < args->size(); ++i) {
      const std::string& a = (*args)[i];
      if (a == "--") {
        commandLineHasThem = i + 1 < args->size();
        break;
      }
      if (a.rfind("-", 0) == 0) {
        const CLI::Option* o = a.find('=') == std::string::npos ? cmd->get_option_no_throw(a) : nullptr;
        // A value-taking option written without '=' owns the next argument, so that argument is
        // skipped rather than counted as positional.
        if (o && o->get_expected_max() != 0) ++i;
        continue;
      }
      commandLineHasThem = true;
    }
    if (!commandLineHasThem) {
      // Example: share --port 6000 with dirs in the file ends as share, the file's options, --port
      // 6000, --, /games/racer and "/games/chess club"; the "--" keeps values that start with '-'
      // from being read as options.
      args->push_back("--");
      args->insert(args->end(), positionals.begin(), positionals.end());
    }
  }
  return true;
}

void RouteTrackerXmlConfig(std::vector<std::string>* args) {
  if (args->empty() || (*args)[0] != "tracker") return;
  for (size_t i = 1; i + 1 < args->size(); ++i) {
    if ((*args)[i] != "--config") continue;
    std::ifstream in((*args)[i + 1]);
    char c = 0;
    // Skips leading blanks and line breaks; a file that cannot be opened or is empty leaves
    // --config unchanged.
    while (in.get(c) && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
    }
    if (in && c == '<') (*args)[i] = "--xml-config";
  }
}

}  // namespace tovrek::cli
