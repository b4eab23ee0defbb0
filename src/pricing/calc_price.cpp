#include "pricing/calc_price.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pricing/arith.h"

namespace artshow::pricing {

using model::ArtworkPrice;

namespace {

// The doubles nearest to these decimals.
constexpr double kArtworkShare = 0.95;
constexpr double kCopyrightShare = 0.05;
constexpr double kHalf = 0.5;

// Stored rows may carry a negative ruler; the allocation counts it as 0.
std::int64_t EffectiveRuler(const ArtworkPrice& artwork) { return artwork.Ruler < 0 ? 0 : artwork.Ruler; }

// Fractional part of x >= 0: x minus its truncation.
double FractionalPart(double x) { return x - std::trunc(x); }

std::int64_t EvenShare(std::int64_t remainder, std::size_t n) {
  if (remainder == 0 || n == 0) return 0;
  // fabs of the converted value equals |remainder| converted, INT64_MIN included.
  double share = std::floor(std::fabs(static_cast<double>(remainder)) / static_cast<double>(n));
  if (remainder < 0) share = -share;
  return TruncToInt64(share);
}

std::int64_t FloorShare(std::int64_t amount, double factor) {
  return TruncToInt64(std::floor(static_cast<double>(amount) * factor));
}

enum class LoopEnd {
  kTargetMet,       // the sum already equalled the target before a pass
  kSmallRemainder,  // |remainder| < n
  kCycle,           // the remainder repeated without ever becoming small
};

struct Settled {
  std::int64_t remainder;
  LoopEnd end;
};

// The remainder loop shared by the spread and the two share steps:
//
//   sum = 0, r = 0; repeat {
//     if sum == target: r = 0, stop;
//     sum = pass(r);
//     if sum != 0: r = target - sum;
//     if |r| < n: stop;
//   }
//
// With rulers >= 0 and amounts far from the 64-bit limits it stops after at
// most two passes. Near the limits, double rounding and wrapping can make the
// remainder repeat for ever. From the second pass on, the next remainder is a
// function of the current one alone (the sum test at the top can only hold
// before the first pass: afterwards sum == target means r == 0, which has
// already stopped the loop), so a repeated remainder proves the loop would
// never end. Brent's cycle detection spots such a repeat; it never stops a
// loop that would have ended on its own, so it changes no result. On a cycle
// the loop stops with the current remainder and the artworks as the last
// pass left them.
template <class Pass>
Settled SettleRemainder(std::int64_t target, std::size_t n, Pass&& pass) {
  std::int64_t sum = 0;
  std::int64_t remainder = 0;
  bool have_saved = false;
  std::int64_t saved = 0;
  std::uint64_t power = 1;
  std::uint64_t steps = 0;
  for (;;) {
    if (sum == target) return {0, LoopEnd::kTargetMet};
    sum = pass(remainder);
    if (sum != 0) remainder = WrapSub(target, sum);
    if (Magnitude(remainder) < n) return {remainder, LoopEnd::kSmallRemainder};
    if (have_saved && remainder == saved) return {remainder, LoopEnd::kCycle};
    if (!have_saved || ++steps == power) {
      have_saved = true;
      saved = remainder;
      steps = 0;
      if (power < (std::uint64_t{1} << 63)) power <<= 1;
    }
  }
}

template <class Field>
std::int64_t SharePass(std::vector<ArtworkPrice>& artworks, std::int64_t remainder, double factor, Field field) {
  const std::int64_t share = EvenShare(remainder, artworks.size());
  std::int64_t sum = 0;
  for (ArtworkPrice& artwork : artworks) {
    std::int64_t& value = artwork.*field;
    value = WrapAdd(FloorShare(artwork.Price, factor), share);
    sum = WrapAdd(sum, value);
  }
  return sum;
}

}  // namespace

namespace internal {

std::int64_t CalcTotalPrice(std::vector<ArtworkPrice>& artworks, std::int64_t remainder, std::int64_t ruler_price) {
  const std::int64_t share = EvenShare(remainder, artworks.size());
  std::int64_t total = 0;
  for (ArtworkPrice& artwork : artworks) {
    artwork.Price = WrapAdd(share, WrapMul(EffectiveRuler(artwork), ruler_price));
    artwork.RulerPrice = ruler_price;
    total = WrapAdd(total, artwork.Price);
  }
  return total;
}

std::int64_t CalcArtworkPrice(std::vector<ArtworkPrice>& artworks, std::int64_t remainder) {
  return SharePass(artworks, remainder, kArtworkShare, &ArtworkPrice::ArtworkPrice);
}

std::int64_t CalcCopyrightPrice(std::vector<ArtworkPrice>& artworks, std::int64_t remainder) {
  return SharePass(artworks, remainder, kCopyrightShare, &ArtworkPrice::CopyrightPrice);
}

std::size_t FindArtworkToAdd(const std::vector<ArtworkPrice>& artworks) {
  if (artworks.size() <= 1) return 0;
  // (ruler, position), sorted: equal rulers form runs in list order.
  std::vector<std::pair<std::int64_t, std::size_t>> by_ruler;
  by_ruler.reserve(artworks.size());
  for (std::size_t i = 0; i < artworks.size(); ++i) by_ruler.emplace_back(EffectiveRuler(artworks[i]), i);
  std::sort(by_ruler.begin(), by_ruler.end());

  if (by_ruler.front().first == by_ruler.back().first) return 0;  // one distinct ruler

  // Runs from the largest ruler down; the first run of length 1 wins.
  std::size_t end = by_ruler.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && by_ruler[begin - 1].first == by_ruler[end - 1].first) --begin;
    if (end - begin == 1) return by_ruler[begin].second;
    end = begin;
  }

  // No ruler is held once: the first artwork of the largest ruler.
  const std::int64_t largest = by_ruler.back().first;
  std::size_t first = by_ruler.size() - 1;
  while (first > 0 && by_ruler[first - 1].first == largest) --first;
  return by_ruler[first].second;
}

}  // namespace internal

void CalcPrice(std::int64_t price, std::int32_t ruler, std::vector<ArtworkPrice>& artworks) {
  if (artworks.empty() || price < 1 || ruler < 1) return;
  const std::size_t n = artworks.size();

  // 1. Ruler price: q rounded half up (floor, +1 when the fraction is >= 0.5).
  const double q = static_cast<double>(price) / static_cast<double>(ruler);
  double rounded = std::floor(q);
  if (FractionalPart(q) >= kHalf) rounded += 1;
  const std::int64_t ruler_price = TruncToInt64(rounded);

  // 2-3. Spread by ruler until the remainder is below n in magnitude.
  const Settled spread =
      SettleRemainder(price, n, [&](std::int64_t d) { return internal::CalcTotalPrice(artworks, d, ruler_price); });

  // 4. The chosen artwork takes the remainders of all three steps.
  ArtworkPrice& chosen = artworks[internal::FindArtworkToAdd(artworks)];
  chosen.Price = WrapAdd(chosen.Price, spread.remainder);

  // 5. Artwork shares, summing to 0.95 * price rounded half up.
  const double artwork_total = static_cast<double>(price) * kArtworkShare;
  const Settled artwork = SettleRemainder(TruncToInt64(artwork_total), n,
                                          [&](std::int64_t e) { return internal::CalcArtworkPrice(artworks, e); });
  std::int64_t artwork_remainder = artwork.remainder;
  if (artwork.end == LoopEnd::kSmallRemainder && FractionalPart(artwork_total) >= kHalf) {
    artwork_remainder = WrapAdd(artwork_remainder, 1);
  }
  chosen.ArtworkPrice = WrapAdd(chosen.ArtworkPrice, artwork_remainder);

  // 6. Copyright shares, summing to 0.05 * price truncated.
  const double copyright_total = static_cast<double>(price) * kCopyrightShare;
  const Settled copyright = SettleRemainder(TruncToInt64(copyright_total), n,
                                            [&](std::int64_t c) { return internal::CalcCopyrightPrice(artworks, c); });
  chosen.CopyrightPrice = WrapAdd(chosen.CopyrightPrice, copyright.remainder);

  // 7. The final price is the sum of the two shares.
  for (ArtworkPrice& a : artworks) a.Price = WrapAdd(a.ArtworkPrice, a.CopyrightPrice);
}

}  // namespace artshow::pricing
