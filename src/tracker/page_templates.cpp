/*
 * Loads the page templates and wraps a page body into a complete HTTP answer. ReadAssetFile opens
 * the file through tee_safe_open and checks its type and size on the opened descriptor. Load keeps
 * the built-in text for any template it cannot read. Page puts a response head in front whose
 * Content-Length covers head template, body and tail template.
 */
#include "tracker/page_templates.h"

#include <sys/stat.h>

#include <cstdio>

#include "runtime/tee_safe_path.h"

bool ReadAssetFile(const std::string& root, const std::string& rel, size_t max, std::string* out,
                   int64_t* mtimeSec) {
  TeeFile fd = tee_safe_open(root.c_str(), rel.c_str(), 0);
  if (fd == TEE_INVALID_FILE) return false;
  struct stat st {};
  // The checks run on the descriptor that is already open, so they describe the very file that is
  // then read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // Bounded by the size taken above: a file that grows meanwhile is cut there.
    while (got < out->size()) {
      const int64_t n = tee_file_read(fd, out->data() + got, out->size() - got);
      // End of file or a read error stops the loop. The text is cut to the bytes read, and the
      // call still returns true.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out->resize(got);
    if (mtimeSec) *mtimeSec = st.st_mtim.tv_sec;
  }
  tee_file_close(fd);
  return ok;
}

void CPageTemplates::Load(const std::string& webDir) {
  std::string text;
  if (ReadAssetFile(webDir, kHeadFile, kMaxTemplate, &text)) m_strHead = std::move(text);
  if (ReadAssetFile(webDir, kTailFile, kMaxTemplate, &text)) m_strTail = std::move(text);
}

std::string CPageTemplates::Page(const std::string& body) const {
  const size_t length = m_strHead.size() + body.size() + m_strTail.size();
  char head[192];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\nServer: TovRek/1.0.0\r\n\r\n",
                              length);
  std::string out(head, static_cast<size_t>(n));
  out.reserve(out.size() + length);
  out += m_strHead;
  out += body;
  out += m_strTail;
  return out;
}
