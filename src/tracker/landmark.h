#pragma once
// CLandmark: address location data for the location pages: which carrier (ISP), province
// and city an IPv4 address belongs to. Four text files of the program directory, read
// once: "isp.dat", "city.dat" and "sheng.dat" (province) hold "index-name" lines,
// "ip.dat" holds "begin-end-province-city-isp" lines of decimal numbers (begin and end as
// 32-bit address values). Lines longer than kMaxLine are skipped, as are bad lines (with
// the line's complaint on the console) and ranges whose begin is already known.
//
// Threads: Load once before use; Lookup from any thread afterwards (read-only).

#include <cstdint>
#include <map>
#include <string>

struct LandmarkInfo {
  int isp = -1;
  int province = -1;
  int city = -1;
  std::string ispName;  // "" when the index has no name
  std::string provinceName;
  std::string cityName;
};

class CLandmark {
 public:
  static constexpr size_t kMaxLine = 1000;
  static constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

  // Reads the four files from `dir`; a missing one leaves its part unloaded. True when the
  // address ranges were loaded.
  bool Load(const std::string& dir);
  // The same from texts (tests).
  void LoadTexts(const std::string& isp, const std::string& city, const std::string& province, const std::string& ip);

  bool Loaded() const { return !m_Ranges.empty(); }
  // False when no range holds the address.
  bool Lookup(uint32_t ip, LandmarkInfo* out) const;

 private:
  struct Range {
    uint32_t end;
    int province;
    int city;
    int isp;
  };
  enum class NameKind { kIsp, kCity, kProvince };
  static void ParseNames(const std::string& text, NameKind kind, std::map<int, std::string>* out);
  void ParseRanges(const std::string& text);

  std::map<int, std::string> m_Isp;
  std::map<int, std::string> m_City;
  std::map<int, std::string> m_Province;
  std::map<uint32_t, Range> m_Ranges;  // by begin address
};
