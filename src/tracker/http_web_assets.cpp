/*
 * Holds the static web files in memory and answers asset requests from that map. Load walks the
 * web folder and one level of subfolders through the safe-path helpers, keeping regular files
 * within count, per-file and total byte budgets. Serve checks the path's form, looks it up, and
 * answers 404, 304 on an exact Last-Modified match, or 200 with the content.
 */
#include "tracker/http_web_assets.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <vector>

#include "runtime/tee_safe_path.h"
#include "tracker/page_templates.h"

namespace {

const char* ContentType(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
  };
  // Only these three endings get their own type; every other file, .html included, is sent as
  // application/octet-stream.
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".gif")) return "image/gif";
  return "application/octet-stream";
}

struct EntryList {
  std::vector<std::pair<std::string, bool>> names;  // name, is folder
};

int Collect(const TeeSafeEntry& e, void* user) {
  auto* list = static_cast<EntryList*>(user);
  // At 2 * kMaxFiles, that is 512 entries, the callback answers -1 and nothing more is collected.
  // The limit is higher than the file count because folders are listed too.
  if (list->names.size() >= CWebAssets::kMaxFiles * 2) return -1;
  if (S_ISREG(e.st.st_mode)) list->names.emplace_back(e.name, false);
  if (S_ISDIR(e.st.st_mode)) list->names.emplace_back(e.name, true);
  return 0;  // links, FIFOs, sockets and devices are not assets
}

}  // namespace

bool CWebAssets::IsPlainPath(std::string_view path) {
  // Path rules: the length is 2 to 256, there is one leading '/', no "..", no backslash, NUL, '%',
  // ':' or control character, no "//" and no trailing '/'. For example, "/css/site.css" passes,
  // while "/css/" and "//x" fail.
  if (path.size() < 2 || path.size() > 256 || path[0] != '/' || path[1] == '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  for (char c : path) {
    if (c == '\\' || c == '\0' || c == '%' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return path.find("//") == std::string_view::npos && path.back() != '/';
}

std::string CWebAssets::HttpDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Spelled out rather than strftime: the names must not follow the process's locale.
  char text[64];
  // The % 7 and % 12 keep the table indexes in range whatever gmtime_r leaves in tm. For example,
  // 0 seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

const std::string& CWebAssets::NotFoundResponse() {
  static const std::string kText =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nServer: TovRek/1.0.0\r\n\r\n";
  return kText;
}

void CWebAssets::Add(const std::string& path, std::string content, int64_t mtimeSec) {
  // An existing entry under the same path is replaced.
  m_Files[path] = Asset{std::move(content), mtimeSec};
}

void CWebAssets::LoadFolder(const std::string& root, const std::string& rel, int depth, size_t* total) {
  const int dir = tee_safe_open_dir(root.c_str(), rel.c_str(), false);
  if (dir < 0) return;
  EntryList list;
  tee_safe_each_entry(dir, &Collect, &list);
  tee_file_close(dir);
  for (const auto& [name, isDir] : list.names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (isDir) {
      // Load starts at depth 1, so subfolders of the root are read, and folders inside them are
      // skipped.
      if (depth > 0) LoadFolder(root, child, depth - 1, total);
      continue;
    }
    // Reaching kMaxFiles ends the whole folder. A file over the total budget is only skipped, so
    // smaller files after it can still fit.
    if (m_Files.size() >= kMaxFiles) return;
    if (!IsPlainPath("/" + child)) continue;
    std::string content;
    int64_t mtime = 0;
    // Opened again by name without following links: an entry swapped for a link or FIFO
    // since the listing is refused here.
    if (!ReadAssetFile(root, child, kMaxFileBytes, &content, &mtime)) continue;
    if (*total + content.size() > kMaxTotalBytes) continue;
    *total += content.size();
    Add("/" + child, std::move(content), mtime);
  }
}

size_t CWebAssets::Load(const std::string& webDir) {
  size_t total = 0;
  // Files already added with Add count against the total budget too.
  for (const auto& [path, asset] : m_Files) total += asset.content.size();
  LoadFolder(webDir, "", 1, &total);
  return m_Files.size();
}

std::string CWebAssets::Serve(std::string_view path, const std::string* ifModifiedSince) const {
  if (!IsPlainPath(path)) return NotFoundResponse();
  auto it = m_Files.find(path);
  if (it == m_Files.end()) return NotFoundResponse();
  const std::string date = HttpDate(it->second.mtime);
  // Only an exact text match with the formatted date gives 304; a different but later date gets
  // the full file.
  if (ifModifiedSince && *ifModifiedSince == date) {
    return "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nServer: TovRek/1.0.0\r\n\r\n";
  }
  char head[320];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: keep-alive\r\nContent-Type: %s\r\n"
                              "Content-Length: %zu\r\nLast-Modified: %s\r\nServer: TovRek/1.0.0\r\n\r\n",
                              ContentType(path), it->second.content.size(), date.c_str());
  std::string out(head, static_cast<size_t>(n));
  out += it->second.content;
  return out;
}
