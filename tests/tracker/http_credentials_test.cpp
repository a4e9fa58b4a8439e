// Basic credentials: whole-text comparison and the bounded decoder.
#include <gtest/gtest.h>

#include <string>

#include "tracker/http_credentials.h"

namespace {

TEST(HttpCredentials, OnlyTheExactPairPasses) {
  const CHttpCredentials creds("admin", "secret");
  // "admin:secret" and near misses, Base64.
  const struct {
    const char* header;
    bool pass;
  } kCases[] = {
      {"Basic YWRtaW46c2VjcmV0", true},           // admin:secret
      {"basic YWRtaW46c2VjcmV0", true},           // scheme word in any case
      {"Basic YWRtaW46c2VjcmV0eA==", false},      // admin:secretx (password as a prefix)
      {"Basic YWRtaW46c2VjcmU=", false},          // admin:secre (prefix of the password)
      {"Basic YWRtaW46", false},                  // admin: (empty password)
      {"Basic YWRtaW4=", false},                  // admin (no colon)
      {"Basic YWRtaW4xOnNlY3JldA==", false},      // admin1:secret
      {"Basic YWRtaW46c2VjcmV0!!!", false},       // not Base64
      {"Bearer YWRtaW46c2VjcmV0", false},         // another scheme
      {"Basic ", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    const std::string h = c.header;
    EXPECT_EQ(creds.Check(&h), c.pass) << c.header;
  }
  EXPECT_FALSE(creds.Check(nullptr));
  const std::string huge = "Basic " + std::string(4096, 'A');
  EXPECT_FALSE(creds.Check(&huge));
}

TEST(HttpCredentials, NoUserConfiguredNeedsNoHeader) {
  EXPECT_TRUE(CHttpCredentials().Check(nullptr));
}

TEST(HttpCredentials, DecoderRespectsItsBound) {
  std::string out;
  EXPECT_TRUE(DecodeBase64Bounded("YWJj", 3, &out));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(DecodeBase64Bounded("YWJjZA==", 3, &out));
}

TEST(HttpCredentials, UnauthorizedAnswerAsksForBasic) {
  EXPECT_EQ(CHttpCredentials::UnauthorizedResponse(),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
            "WWW-Authenticate: Basic realm=\"TOV\"\r\nServer: TovRek/1.0.0\r\n\r\n");
}

}  // namespace
