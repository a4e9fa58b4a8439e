#pragma once
// CPageTemplates: the two texts wrapped round every status page ("tracker_html_head.txt"
// and "tracker_html_tail.txt" from the web-assets folder), and the page answer's head.
// When a template is missing the page goes out with a minimal built-in head and tail, so
// a tracker without its assets still shows readable pages.
//
// Threads: loaded once before the tracker serves; read-only afterwards.

#include <string>

class CPageTemplates {
 public:
  static constexpr const char* kHeadFile = "tracker_html_head.txt";
  static constexpr const char* kTailFile = "tracker_html_tail.txt";
  static constexpr size_t kMaxTemplate = 64 * 1024;

  // Reads both templates from `webDir` (regular files only, never through a link); a
  // missing or oversized one keeps the built-in text.
  void Load(const std::string& webDir);
  void Set(std::string head, std::string tail) {
    m_strHead = std::move(head);
    m_strTail = std::move(tail);
  }

  // The whole HTTP answer: the page head, then head template + body + tail template.
  std::string Page(const std::string& body) const;

 private:
  std::string m_strHead = "<html><head><title>TovRek tracker</title></head><body>\n";
  std::string m_strTail = "</body></html>\n";
};

// Reads a regular file of at most `max` bytes below `root` (never through a link, never
// blocking on a FIFO). False when it is missing, not regular or too large.
bool ReadAssetFile(const std::string& root, const std::string& rel, size_t max, std::string* out,
                   int64_t* mtimeSec = nullptr);
