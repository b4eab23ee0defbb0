#pragma once
// Well-defined 64-bit arithmetic for amounts.
//
// Sums and products of amounts wrap modulo 2^64 (two's complement) instead of
// overflowing, and a double becomes an integer only through TruncToInt64,
// which never hands an out-of-range value to the language's conversion.
#include <cmath>
#include <cstdint>
#include <limits>

namespace artshow::pricing {

constexpr std::int64_t WrapAdd(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::int64_t WrapSub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

constexpr std::int64_t WrapMul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// |v| without overflow: Magnitude(INT64_MIN) is 2^63.
constexpr std::uint64_t Magnitude(std::int64_t v) noexcept {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Truncates x towards zero to a 64-bit integer. Values the integer cannot hold
// saturate: x >= 2^63 gives INT64_MAX, x < -2^63 gives INT64_MIN (infinities
// included). NaN gives 0.
inline std::int64_t TruncToInt64(double x) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace artshow::pricing
