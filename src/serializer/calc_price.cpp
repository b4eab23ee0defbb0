#include "serializer/calc_price.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "serializer/arith.h"

namespace artshow::serializer {

using model::ArtworkPrice;

namespace {

// The doubles nearest to these decimals.
constexpr double kArtworkShare = 0.95;
constexpr double kCopyrightShare = 0.05;
constexpr double kHalf = 0.5;

// Stored rows may carry a negative ruler; the allocation counts it as 0.
std::int64_t effectiveRuler(const ArtworkPrice& artwork) {
  return artwork.Ruler < 0 ? 0 : artwork.Ruler;
}

// Fractional part of x >= 0: x minus its truncation.
double fractionalPart(double x) { return x - std::trunc(x); }

std::int64_t evenShare(std::int64_t remainder, std::size_t n) {
  if (remainder == 0 || n == 0) return 0;
  // fabs of the converted value equals |remainder| converted, INT64_MIN included.
  double share = std::floor(std::fabs(static_cast<double>(remainder)) / static_cast<double>(n));
  if (remainder < 0) share = -share;
  return TruncToInt64(share);
}

std::int64_t floorShare(std::int64_t amount, double factor) {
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
Settled settleRemainder(std::int64_t target, std::size_t n, Pass&& pass) {
  std::int64_t sum = 0;
  std::int64_t remainder = 0;
  bool haveSaved = false;
  std::int64_t saved = 0;
  std::uint64_t power = 1;
  std::uint64_t steps = 0;
  for (;;) {
    if (sum == target) return {0, LoopEnd::kTargetMet};
    sum = pass(remainder);
    if (sum != 0) remainder = WrapSub(target, sum);
    if (Magnitude(remainder) < n) return {remainder, LoopEnd::kSmallRemainder};
    if (haveSaved && remainder == saved) return {remainder, LoopEnd::kCycle};
    if (!haveSaved || ++steps == power) {
      haveSaved = true;
      saved = remainder;
      steps = 0;
      if (power < (std::uint64_t{1} << 63)) power <<= 1;
    }
  }
}

template <class Field>
std::int64_t sharePass(std::vector<ArtworkPrice>& artworks, std::int64_t remainder, double factor,
                       Field field) {
  const std::int64_t share = evenShare(remainder, artworks.size());
  std::int64_t sum = 0;
  for (ArtworkPrice& artwork : artworks) {
    std::int64_t& value = artwork.*field;
    value = WrapAdd(floorShare(artwork.Price, factor), share);
    sum = WrapAdd(sum, value);
  }
  return sum;
}

}  // namespace

namespace internal {

std::int64_t calcTotalPrice(std::vector<ArtworkPrice>& artworks, std::int64_t remainder,
                            std::int64_t rulerPrice) {
  const std::int64_t share = evenShare(remainder, artworks.size());
  std::int64_t total = 0;
  for (ArtworkPrice& artwork : artworks) {
    artwork.Price = WrapAdd(share, WrapMul(effectiveRuler(artwork), rulerPrice));
    artwork.RulerPrice = rulerPrice;
    total = WrapAdd(total, artwork.Price);
  }
  return total;
}

std::int64_t calcArtworkPrice(std::vector<ArtworkPrice>& artworks, std::int64_t remainder) {
  return sharePass(artworks, remainder, kArtworkShare, &ArtworkPrice::ArtworkPrice);
}

std::int64_t calcCopyrightPrice(std::vector<ArtworkPrice>& artworks, std::int64_t remainder) {
  return sharePass(artworks, remainder, kCopyrightShare, &ArtworkPrice::CopyrightPrice);
}

std::size_t findArtworkToAdd(const std::vector<ArtworkPrice>& artworks) {
  if (artworks.size() <= 1) return 0;
  // (ruler, position), sorted: equal rulers form runs in list order.
  std::vector<std::pair<std::int64_t, std::size_t>> byRuler;
  byRuler.reserve(artworks.size());
  for (std::size_t i = 0; i < artworks.size(); ++i) byRuler.emplace_back(effectiveRuler(artworks[i]), i);
  std::sort(byRuler.begin(), byRuler.end());

  if (byRuler.front().first == byRuler.back().first) return 0;  // one distinct ruler

  // Runs from the largest ruler down; the first run of length 1 wins.
  std::size_t end = byRuler.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && byRuler[begin - 1].first == byRuler[end - 1].first) --begin;
    if (end - begin == 1) return byRuler[begin].second;
    end = begin;
  }

  // No ruler is held once: the first artwork of the largest ruler.
  const std::int64_t largest = byRuler.back().first;
  std::size_t first = byRuler.size() - 1;
  while (first > 0 && byRuler[first - 1].first == largest) --first;
  return byRuler[first].second;
}

}  // namespace internal

void CalcPrice(std::int64_t price, std::int32_t ruler, std::vector<ArtworkPrice>& artworks) {
  if (artworks.empty() || price < 1 || ruler < 1) return;
  const std::size_t n = artworks.size();

  // 1. Ruler price: q rounded half up (floor, +1 when the fraction is >= 0.5).
  const double q = static_cast<double>(price) / static_cast<double>(ruler);
  double rounded = std::floor(q);
  if (fractionalPart(q) >= kHalf) rounded += 1;
  const std::int64_t rulerPrice = TruncToInt64(rounded);

  // 2-3. Spread by ruler until the remainder is below n in magnitude.
  const Settled spread = settleRemainder(
      price, n, [&](std::int64_t d) { return internal::calcTotalPrice(artworks, d, rulerPrice); });

  // 4. The chosen artwork takes the remainders of all three steps.
  ArtworkPrice& chosen = artworks[internal::findArtworkToAdd(artworks)];
  chosen.Price = WrapAdd(chosen.Price, spread.remainder);

  // 5. Artwork shares, summing to 0.95 * price rounded half up.
  const double artworkTotal = static_cast<double>(price) * kArtworkShare;
  const Settled artwork = settleRemainder(TruncToInt64(artworkTotal), n, [&](std::int64_t e) {
    return internal::calcArtworkPrice(artworks, e);
  });
  std::int64_t artworkRemainder = artwork.remainder;
  if (artwork.end == LoopEnd::kSmallRemainder && fractionalPart(artworkTotal) >= kHalf) {
    artworkRemainder = WrapAdd(artworkRemainder, 1);
  }
  chosen.ArtworkPrice = WrapAdd(chosen.ArtworkPrice, artworkRemainder);

  // 6. Copyright shares, summing to 0.05 * price truncated.
  const double copyrightTotal = static_cast<double>(price) * kCopyrightShare;
  const Settled copyright = settleRemainder(TruncToInt64(copyrightTotal), n, [&](std::int64_t c) {
    return internal::calcCopyrightPrice(artworks, c);
  });
  chosen.CopyrightPrice = WrapAdd(chosen.CopyrightPrice, copyright.remainder);

  // 7. The final price is the sum of the two shares.
  for (ArtworkPrice& a : artworks) a.Price = WrapAdd(a.ArtworkPrice, a.CopyrightPrice);
}

}  // namespace artshow::serializer
