/*
 * Finds the program directory once under a mutex and caches the result, an empty one included,
 * until tee_reset_program_dir clears it. The other helpers only swap separators or split and join
 * '/' paths as plain strings.
 */
#include "runtime/tee_path.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

constexpr size_t kMaxProgramDir = 1024;

std::mutex g_dir_mutex;
bool g_dir_known = false;
std::string g_dir;

std::string FindProgramDir() {
  const char* home = getenv("TOVREK_HOME");
  std::string dir;
  if (home && *home) {
    dir = home;
  } else {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A link target that fills the buffer may have been cut short, so it counts as not found.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};
    dir.assign(buf, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    dir.resize(slash);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are gone by now but a lone '/' is kept, so "/opt/app/" from TOVREK_HOME
  // becomes "/opt/app".
  if (dir.empty() || dir.size() >= kMaxProgramDir) return {};
  return dir;
}

std::string Replace(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

}  // namespace

std::string tee_seed_name_to_disk(const std::string& seed_name) { return Replace(seed_name, '\\', '/'); }

std::string tee_disk_to_seed_name(const std::string& disk_path) { return Replace(disk_path, '/', '\\'); }

std::string tee_parent_dir(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // For example "a/b/" gives "a", "/a" gives "/" and "name" gives ".".
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string tee_get_program_dir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  if (!g_dir_known) {
    g_dir = FindProgramDir();
    g_dir_known = true;
  }
  return g_dir;
}

std::string tee_program_path(const std::string& relative) {
  std::string dir = tee_get_program_dir();
  if (dir.empty()) return {};
  // A root of "/" already ends in '/', and leading slashes of relative are skipped, so "/logs"
  // under "/opt/app" gives "/opt/app/logs".
  if (dir != "/") dir += '/';
  size_t start = 0;
  while (start < relative.size() && relative[start] == '/') ++start;
  return dir + relative.substr(start);
}

void tee_reset_program_dir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dir_known = false;
  g_dir.clear();
}
