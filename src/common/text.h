#pragma once
// Small text helpers shared by the settings and the registry.
#include <string_view>
#include <vector>

namespace artshow {

// The parts of a comma-separated list ("a, b,,c"), blanks around each part
// trimmed and empty parts dropped.
inline std::vector<std::string_view> SplitCommaList(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) parts.push_back(part);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return parts;
}

}  // namespace artshow
