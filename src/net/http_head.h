#pragma once
// CHttpHead: the head of one HTTP message read from a connection's input buffer (requests
// to the node's HTTP port, responses to the node's own GETs). Parse consumes the head
// lines and leaves the body in the buffer.
//
// A head must start with "GET" (a request) or "HTTP" (a response) and end with a blank
// line; a head still without its blank line after 512 buffered bytes is refused, so a peer
// cannot make a connection buffer unbounded text. Parsing does no I/O.
//
// Threads: confined to the connection's thread (the transmitter loop). Owned by its socket.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class RingBuffer;

class CHttpHead {
 public:
  static constexpr uint32_t kMaxPendingHead = 512;
  static constexpr int kKindNone = 0;
  static constexpr int kKindResponse = 100;
  static constexpr int kKindRequest = 101;

  // 1 when the head is complete (consumed from `in`), 0 when more bytes are needed
  // (nothing consumed), -1 when the bytes cannot be an HTTP head. Once complete, further
  // calls return 1 and consume nothing until Reset.
  int Parse(RingBuffer& in);
  // Forgets the head, for the next message on a kept-alive connection.
  void Reset();

  bool Complete() const { return m_bComplete; }
  int Kind() const { return m_nKind; }
  // The request or status line.
  const std::string& FirstLine() const { return m_strFirstLine; }
  // Declared body length; 0 when the head names none.
  int32_t ContentLength() const { return m_nContentLength; }
  // Some field value asked for "close": the sender wants the connection shut after the reply.
  bool WantsClose() const { return m_bClose; }
  const std::map<std::string, std::string>& Fields() const { return m_Fields; }
  // A field's value by name, ignoring case; null when absent.
  const std::string* Find(std::string_view name) const;

 private:
  int ParseField(const std::string& line);

  std::map<std::string, std::string> m_Fields;
  std::string m_strFirstLine;
  int32_t m_nContentLength = 0;
  int m_nKind = kKindNone;
  bool m_bComplete = false;
  bool m_bClose = false;
};
