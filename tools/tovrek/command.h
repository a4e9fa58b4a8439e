#pragma once
// Each sub-command of `tovrek` lives in its own cmd_*.cpp and registers itself with
// TOVREK_COMMAND, so adding a command never touches main.cpp.

#include <CLI/CLI.hpp>

namespace tovrek::cli {

using CommandSetup = void (*)(CLI::App& root);

// Registers a setup function that adds one sub-command to the root app.
bool RegisterCommand(const char* name, CommandSetup setup);

// Exit status of the process, set by the sub-command that ran.
int& ExitStatus();

}  // namespace tovrek::cli

#define TOVREK_COMMAND(name, setup) \
  static const bool tovrek_command_registered_##setup = ::tovrek::cli::RegisterCommand(name, setup)
