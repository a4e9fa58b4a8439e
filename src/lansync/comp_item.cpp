/*
 * Computes the upper-case key that non-mirror comparisons match names by.
 */
#include "lansync/comp_item.h"

std::string UpperName(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}
