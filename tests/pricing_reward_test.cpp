// The stored reward text read as a number: whole signed decimals only, the
// 64-bit limits saturating, anything else 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "pricing/reward.h"

namespace artshow::pricing {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(ParseReward, ReadsOnlyWholeSignedDecimalsAndSaturates) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"120", 120},
      {"0", 0},
      {"007", 7},
      {"-5", -5},
      {"+7", 7},
      {"-0", 0},
      {"9223372036854775807", kMax64},
      {"9223372036854775808", kMax64},
      {"99999999999999999999999999", kMax64},
      {"-9223372036854775808", kMin64},
      {"-9223372036854775809", kMin64},
      {"-99999999999999999999999999", kMin64},
      {"+9223372036854775808", kMax64},
      // Not a number: 0.
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {"abc12", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"--1", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"99999999999999999999x", 0},
      {"\xef\xbc\x91", 0},  // a full-width digit one
  };
  for (const Case& c : cases) EXPECT_EQ(ParseReward(c.text), c.value) << "'" << c.text << "'";
  EXPECT_EQ(ParseReward(std::string_view("12\0"
                                         "3",
                                         4)),
            0)
      << "an embedded NUL is not a digit";
}

}  // namespace
}  // namespace artshow::pricing
