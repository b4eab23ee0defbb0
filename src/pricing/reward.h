#pragma once
// The reward of an artwork, stored as text, as a number.
#include <cstdint>
#include <string_view>

namespace artshow::pricing {

// Reads a stored reward text as a signed 64-bit decimal number. A number is
// the whole text: an optional '+' or '-' followed by one or more ASCII digits
// (leading zeros allowed), nothing else - no blanks, no other characters. A
// number beyond the 64-bit range gives the nearest limit (INT64_MAX or
// INT64_MIN); any text that is not a number, the empty text included, gives 0.
std::int64_t ParseReward(std::string_view text);

}  // namespace artshow::pricing
