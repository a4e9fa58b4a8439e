#pragma once
// The program directory and the two spellings of a path.
//
// Seed names, task URLs and packets spell relative paths with '\' (that is what peers send
// and what a seed stores); the disk wants '/'. The conversion happens only where a path
// touches the file system, with this one pair of functions.
//
// The program directory is where logs, seeds and settings live: the folder of the running
// executable (/proc/self/exe), unless the environment variable TOVREK_HOME names another,
// so that a host installed under /usr can keep its data in a writable directory. It is
// computed once and cached; safe to call from any thread.

#include <string>

// '\' → '/': a seed-relative name made into a relative disk path.
std::string tee_seed_name_to_disk(const std::string& seed_name);
// '/' → '\': a relative disk path made into a seed-relative name.
std::string tee_disk_to_seed_name(const std::string& disk_path);

// The folder part of a disk path ("." for a bare name, "/" for a top-level entry).
std::string tee_parent_dir(const std::string& path);

// The program directory without a trailing '/', or "" when it cannot be found (also when
// its path would be 1024 characters or longer).
std::string tee_get_program_dir();
// program directory + '/' + relative ('/' separated); "" when there is no program dir.
std::string tee_program_path(const std::string& relative);
// Forgets the cached program directory so the next call looks again (tests that change
// TOVREK_HOME, a host that changes it before starting the engine).
void tee_reset_program_dir();
