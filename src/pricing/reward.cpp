#include "pricing/reward.h"

#include <limits>

namespace artshow::pricing {

std::int64_t ParseReward(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;

  // The magnitude, held at 2^63 + 1 once it passes the largest either limit
  // allows, so that the rest of the text is still checked for digits.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 63) + 1;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    if (magnitude < kCap) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
    }
  }

  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxMagnitude + 1) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);  // modular: 2^63 -> INT64_MIN
  }
  if (magnitude > kMaxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace artshow::pricing
