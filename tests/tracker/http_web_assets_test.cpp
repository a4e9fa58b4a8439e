// Static files: only regular files of the web-assets folder, refused paths never reach a
// lookup, If-Modified-Since.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tracker/http_web_assets.h"

namespace {

using namespace tovrek::test;

// Builds a folder holding two regular files, plus a secret file outside it, a symlink inside that
// points at the secret, and a FIFO; only the two regular files may load.
class HttpStaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "web" / "img");
    WriteFile(dir_ / "web" / "tracker.css", "body{}");
    WriteFile(dir_ / "web" / "img" / "logo.png", "PNG");
    WriteFile(dir_ / "settings.ini", "Password=hunter2");  // the program directory's secrets
    std::filesystem::create_symlink(dir_ / "settings.ini", dir_ / "web" / "link.css");
    // A FIFO with no writer would block a plain open for reading, so loading has to pass over it.
    ASSERT_EQ(mkfifo((dir_ / "web" / "fifo.css").c_str(), 0600), 0);
    loaded_ = assets_.Load((dir_ / "web").string());
  }
  std::string Get(const std::string& path, const std::string* ims = nullptr) { return assets_.Serve(path, ims); }
  static std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
  static std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

  TempDir dir_;
  CWebAssets assets_;
  size_t loaded_ = 0;
};

TEST_F(HttpStaticFilesTest, ServesRegularFilesOfTheAssetsFolderOnly) {
  EXPECT_EQ(loaded_, 2u) << "the link and the FIFO are no assets";
  const std::string css = Get("/tracker.css");
  EXPECT_EQ(Status(css), "HTTP/1.1 200 OK");
  EXPECT_NE(css.find("Content-Type: text/css\r\n"), std::string::npos);
  EXPECT_EQ(Body(css), "body{}");
  EXPECT_NE(Get("/img/logo.png").find("Content-Type: image/png\r\n"), std::string::npos);
  // Traversal in plain, encoded and backslash forms, absolute and drive-letter paths, the link,
  // the FIFO, a directory and a missing file all get 404, and the secret's text never leaks.
  for (const char* bad : {"/../settings.ini", "/img/../../settings.ini", "/..%2Fsettings.ini", "/img\\..\\x",
                          "//etc/passwd", "/C:/x", "/link.css", "/fifo.css", "/img", "/img/", "/missing.css"}) {
    const std::string answer = Get(bad);
    EXPECT_EQ(Status(answer), "HTTP/1.1 404 Not Found") << bad;
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << bad;
  }
  // The path is 17 bytes with a NUL after /tracker.css; code that stopped reading at the NUL would
  // serve the stylesheet.
  EXPECT_EQ(Status(Get(std::string("/tracker.css\0.png", 17))), "HTTP/1.1 404 Not Found") << "NUL in the path";
}

TEST_F(HttpStaticFilesTest, IfModifiedSinceEqualGivesNotModified) {
  const std::string css = Get("/tracker.css");
  const size_t at = css.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of "Last-Modified: ", so the date runs from there to the end of the line.
  const std::string date = css.substr(at + 15, css.find("\r\n", at) - at - 15);
  // Sending the same date back gives a 304 with no body; an older date gets the whole file again.
  EXPECT_EQ(Get("/tracker.css", &date),
            "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nServer: TovRek/1.0.0\r\n\r\n");
  const std::string older = "Mon, 01 Jan 2001 00:00:00 GMT";
  EXPECT_EQ(Status(Get("/tracker.css", &older)), "HTTP/1.1 200 OK");
  // Time 0 formats as the epoch in the fixed HTTP date form.
  EXPECT_EQ(CWebAssets::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
