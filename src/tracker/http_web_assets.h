#pragma once
// CWebAssets: the static files the tracker serves (stylesheets, images, page templates),
// taken only from the web-assets folder, never from the program directory itself, which
// holds settings, the tracker's password, the lock-IP file, logs and seeds.
//
// The folder is read into memory once, before the tracker serves (Load): a request is then
// answered without touching the disk, so the transmitter's loop thread never waits on a
// file, and a request cannot make the tracker open anything. Only regular files are taken
// (links, FIFOs and devices are skipped, folders one level deep), within a count and size
// budget.
//
// A request path with "..", a backslash, a NUL, a '%' escape, a colon or any form that is
// not a plain "/name" is answered 404 before any lookup. If-Modified-Since equal to the
// file's time gives 304.
//
// Threads: Load before serving; Serve from any thread afterwards (read-only).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class CWebAssets {
 public:
  static constexpr size_t kMaxFiles = 256;
  static constexpr size_t kMaxFileBytes = 2 * 1024 * 1024;
  static constexpr size_t kMaxTotalBytes = 16 * 1024 * 1024;

  // Reads the folder's regular files. Returns the number of files taken.
  size_t Load(const std::string& webDir);
  // Adds one file (tests, built-in assets).
  void Add(const std::string& path, std::string content, int64_t mtimeSec);

  // The whole answer for the request path (query already cut off): 200 with the content,
  // 304, or 404. `ifModifiedSince` is the header's value, null when absent.
  std::string Serve(std::string_view path, const std::string* ifModifiedSince) const;

  // True for a path this class would look up at all (see above).
  static bool IsPlainPath(std::string_view path);
  // "%a, %d %b %Y %H:%M:%S GMT" of a time in seconds since 1970.
  static std::string HttpDate(int64_t seconds);
  static const std::string& NotFoundResponse();

 private:
  struct Asset {
    std::string content;
    int64_t mtime = 0;
  };
  void LoadFolder(const std::string& root, const std::string& rel, int depth, size_t* total);

  std::map<std::string, Asset, std::less<>> m_Files;  // key: "/name" or "/sub/name"
};
