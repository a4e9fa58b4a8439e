#pragma once
// CBencodeWriter: appends bencoded values to a byte string, for the tracker's announce and
// scrape answers. The caller writes dictionary keys in sorted order itself (the answers
// have fixed keys); the writer only gets the framing right: "i<n>e" integers and
// "<len>:<bytes>" strings, whose bytes may hold anything, zeros included.
//
// Threads: a value type, used on one thread.

#include <cstdint>
#include <string>
#include <string_view>

class CBencodeWriter {
 public:
  void BeginDict() { m_Out.push_back('d'); }
  void BeginList() { m_Out.push_back('l'); }
  void End() { m_Out.push_back('e'); }
  void Int(int64_t value);
  void Bytes(std::string_view bytes);
  // A key and its value in one go.
  void KeyInt(std::string_view key, int64_t value) {
    Bytes(key);
    Int(value);
  }
  void KeyBytes(std::string_view key, std::string_view value) {
    Bytes(key);
    Bytes(value);
  }

  const std::string& Text() const { return m_Out; }
  std::string Take() { return std::move(m_Out); }

 private:
  std::string m_Out;
};
