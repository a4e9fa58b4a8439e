/*
 * Builds the address-to-location tables from four line-based texts: ParseNames fills the carrier,
 * city and province name maps, and ParseRanges fills an ordered map of address ranges keyed by
 * their first address. Load reads the files and logs each one it cannot open, then hands the texts
 * to LoadTexts. Lookup finds the range holding an address and attaches the names for its indexes.
 */
#include "tracker/landmark.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "runtime/console_sink.h"
#include "tracker/page_templates.h"

namespace {

// Calls fn for every line of at most kMaxLine characters (without its end).
template <class Fn>
void EachLine(const std::string& text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // A trailing CR is dropped, so CRLF files read the same as LF files. Empty lines and lines
    // longer than kMaxLine are skipped without a message.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.size() > CLandmark::kMaxLine) continue;
    fn(line);
  }
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // The line is cut into at most 8 parts at '-'. For example, "16777216-16777471-3-40-2" gives
  // five parts.
  for (int i = 0; i < 8; ++i) {
    const size_t dash = line.find('-', pos);
    parts.push_back(line.substr(pos, dash == std::string::npos ? std::string::npos : dash - pos));
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  return parts;
}

bool Decimal(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Text with a sign, trailing characters, more than 10 characters or a value above max is
  // refused. For example, "4294967295" fits UINT32_MAX but not INT32_MAX.
  if (errno || *end || v > max || text[0] == '-' || text[0] == '+') return false;
  *out = v;
  return true;
}

}  // namespace

void CLandmark::ParseNames(const std::string& text, NameKind kind, std::map<int, std::string>* out) {
  EachLine(text, [&](const std::string& line) {
    const size_t dash = line.find('-');
    uint64_t index = 0;
    if (dash == std::string::npos || !Decimal(line.substr(0, dash), INT32_MAX, &index)) {
      TEE_CONSOLE(kind == NameKind::kProvince ? "Sheng NO INDEX\n" : "ISP NO INDEX\n");
      return;
    }
    // The name is everything after the first dash, dashes included. For a repeated index, emplace
    // keeps the first name.
    const std::string name = line.substr(dash + 1);
    if (name.empty()) {
      TEE_CONSOLE(kind == NameKind::kProvince ? "Sheng NO NAME\n" : "ISP NO NAME\n");
      return;
    }
    out->emplace(static_cast<int>(index), name);
  });
}

void CLandmark::ParseRanges(const std::string& text) {
  static const char* const kMissing[] = {"NO Begin IP\n", "NO End IP\n", "NO Sheng  \n", "NO city IP\n",
                                         "NO ISP IP\n"};
  EachLine(text, [&](const std::string& line) {
    const std::vector<std::string> parts = Split(line);
    uint64_t v[5] = {};
    for (size_t i = 0; i < 5; ++i) {
      if (i >= parts.size() || !Decimal(parts[i], i < 2 ? UINT32_MAX : INT32_MAX, &v[i])) {
        TEE_CONSOLE("%s", kMissing[i]);
        return;
      }
    }
    // A range with end before begin is dropped without a message. A range whose begin is already
    // present is ignored by emplace.
    if (v[1] < v[0]) return;
    m_Ranges.emplace(static_cast<uint32_t>(v[0]), Range{static_cast<uint32_t>(v[1]), static_cast<int>(v[2]),
                                                       static_cast<int>(v[3]), static_cast<int>(v[4])});
  });
}

void CLandmark::LoadTexts(const std::string& isp, const std::string& city, const std::string& province,
                          const std::string& ip) {
  ParseNames(isp, NameKind::kIsp, &m_Isp);
  ParseNames(city, NameKind::kCity, &m_City);
  ParseNames(province, NameKind::kProvince, &m_Province);
  ParseRanges(ip);
}

bool CLandmark::Load(const std::string& dir) {
  const struct {
    const char* file;
    const char* what;
  } kFiles[] = {{"isp.dat", "InitISP"}, {"city.dat", "InitCity"}, {"sheng.dat", "InitProvince"}, {"ip.dat", "Initialize"}};
  std::string texts[4];
  for (int i = 0; i < 4; ++i) {
    // A file that cannot be read leaves its text empty, so that part loads nothing while the
    // others still load.
    if (!ReadAssetFile(dir, kFiles[i].file, kMaxFileBytes, &texts[i])) {
      TEE_CONSOLE("!!!!!!!!!!!!!!!!!!!!!!!!LandMar %s open file %s ERR\n", kFiles[i].what, kFiles[i].file);
    }
  }
  LoadTexts(texts[0], texts[1], texts[2], texts[3]);
  return Loaded();
}

bool CLandmark::Lookup(uint32_t ip, LandmarkInfo* out) const {
  // This picks the range with the greatest begin not above the address. For example, with a range
  // 100-200, address 150 is found, 250 fails the end check, and 50 has no range before it. Only
  // that nearest range is checked.
  auto it = m_Ranges.upper_bound(ip);
  if (it == m_Ranges.begin()) return false;
  --it;
  if (ip > it->second.end) return false;
  LandmarkInfo info;
  info.isp = it->second.isp;
  info.province = it->second.province;
  info.city = it->second.city;
  auto name = [](const std::map<int, std::string>& names, int index) {
    auto n = names.find(index);
    // An index with no name gives an empty string while the lookup still succeeds.
    return n == names.end() ? std::string() : n->second;
  };
  info.ispName = name(m_Isp, info.isp);
  info.provinceName = name(m_Province, info.province);
  info.cityName = name(m_City, info.city);
  *out = std::move(info);
  return true;
}
