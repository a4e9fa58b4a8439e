/*
 * Writes integers as "i<digits>e" (-5 gives "i-5e") and strings as their length, a colon, then the
 * raw bytes ("ab" gives "2:ab").
 */
#include "tracker/bencode_writer.h"

#include <cstdio>

void CBencodeWriter::Int(int64_t value) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "i%llde", static_cast<long long>(value));
  m_Out.append(text, static_cast<size_t>(n));
}

void CBencodeWriter::Bytes(std::string_view bytes) {
  char len[24];
  const int n = std::snprintf(len, sizeof len, "%zu:", bytes.size());
  m_Out.append(len, static_cast<size_t>(n));
  m_Out.append(bytes.data(), bytes.size());
}
