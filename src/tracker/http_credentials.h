#pragma once
// CHttpCredentials: the Basic credentials the tracker's pages ask for. With no user name
// configured every request passes. Otherwise the "Authorization" value must be "Basic "
// followed by Base64 of "user:password"; the decoded text is split at its first colon and
// both halves are compared whole (a prefix of the password is no password). The Base64
// text is decoded by a bounded decoder into a fixed buffer, and a value longer than
// kMaxHeaderValue is refused before any decoding.
//
// The password is kept here only; nothing prints it (see the tracker's configuration).
// Threads: immutable after construction, so any thread may call Check.

#include <string>
#include <string_view>

class CHttpCredentials {
 public:
  static constexpr size_t kMaxHeaderValue = 512;

  CHttpCredentials() = default;
  CHttpCredentials(std::string user, std::string password)
      : m_strUser(std::move(user)), m_strPassword(std::move(password)) {}

  bool Required() const { return !m_strUser.empty() || !m_strPassword.empty(); }
  // True when the request may pass; `authorization` is the header's value, null when the
  // request has none.
  bool Check(const std::string* authorization) const;

  // The answer to a request that failed Check.
  static const std::string& UnauthorizedResponse();

 private:
  std::string m_strUser;
  std::string m_strPassword;
};

// Base64 text into bytes, at most `max` of them. False for text that is not Base64 or
// decodes to more than `max` bytes.
bool DecodeBase64Bounded(std::string_view text, size_t max, std::string* out);
