#pragma once
// Price allocation: spreads a package price over the package's artworks by
// their ruler counts, then splits each artwork's amount into a 95 % artwork
// share and a 5 % copyright share. Every rounding remainder goes to one chosen
// artwork.
//
// The arithmetic deliberately mixes 64-bit integers and IEEE-754 doubles
// (floor, truncation towards zero, the doubles nearest 0.95, 0.05 and 0.5);
// the stored amounts depend on it, so it must not be "improved". Integer sums
// and products wrap modulo 2^64, and a double outside the 64-bit range
// saturates when it becomes an integer (see pricing/arith.h).
//
// Each of the three remainder loops (spread, artwork shares, copyright
// shares) ends after at most two passes for ordinary amounts. Near the 64-bit
// limits rounding can make a remainder repeat without ever getting small; the
// loop then stops at the first detected repeat with the remainder it has, and
// the artwork-share loop adds no half-up increment in that case. Amounts this
// large are meaningless anyway; the point is that the call always returns.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/artwork_price.h"

namespace artshow::pricing {

// Allocates `price` (package price) with `ruler` (package ruler count) over
// `artworks`, in place. Writes RulerPrice, ArtworkPrice, CopyrightPrice and
// Price of each record; every other field and the order stay as they are.
//
// Callers run it only with price >= 1, ruler >= 1 and at least one artwork;
// otherwise it leaves the list untouched. An artwork Ruler below 0 counts as
// 0 (the record keeps its value). Never fails and always returns.
void CalcPrice(std::int64_t price, std::int32_t ruler, std::vector<model::ArtworkPrice>& artworks);

namespace internal {

// The steps of CalcPrice, open for tests. n is artworks.size() throughout, and
// the "even share" of a remainder d is 0 for d == 0, otherwise
// trunc(±floor(|d| / n)) with the sign of d (computed in doubles).

// Spread pass: Price = even share of `remainder` + Ruler * ruler_price and
// RulerPrice = ruler_price for every artwork; returns the sum of the Prices.
std::int64_t CalcTotalPrice(std::vector<model::ArtworkPrice>& artworks, std::int64_t remainder,
                            std::int64_t ruler_price);

// Artwork-share pass: ArtworkPrice = trunc(floor(Price * 0.95)) + even share
// of `remainder`; returns the sum of the ArtworkPrices.
std::int64_t CalcArtworkPrice(std::vector<model::ArtworkPrice>& artworks, std::int64_t remainder);

// Copyright-share pass: as CalcArtworkPrice with 0.05 and CopyrightPrice.
std::int64_t CalcCopyrightPrice(std::vector<model::ArtworkPrice>& artworks, std::int64_t remainder);

// Position (from 0) of the artwork that takes the remainders: with a single
// distinct Ruler the first artwork; otherwise, walking the distinct rulers
// from the largest down, the artwork of the first ruler that exactly one
// artwork has; failing that, the first artwork with the largest ruler.
// Returns 0 for an empty list, which callers must not pass.
std::size_t FindArtworkToAdd(const std::vector<model::ArtworkPrice>& artworks);

}  // namespace internal
}  // namespace artshow::pricing
