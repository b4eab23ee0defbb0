// Price allocation: the worked examples and edge cases as tables, the choice
// of the artwork that takes the remainders, the single passes, and the
// behaviour at the 64-bit limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/artwork_price.h"
#include "pricing/arith.h"
#include "pricing/calc_price.h"

namespace artshow::pricing {
namespace {

using model::ArtworkPrice;
using std::int64_t;

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// An artwork as it enters the allocation: its ruler and the shares it carries
// already (a stored row keeps them where a pass does not run).
struct Entry {
  std::int32_t ruler;
  int64_t artworkPrice = 0;
  int64_t copyrightPrice = 0;
};

struct Shares {
  int64_t ruler_price;
  int64_t artworkPrice;
  int64_t copyrightPrice;
  int64_t price;
  friend bool operator==(const Shares&, const Shares&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Shares& s) {
    return os << "{ruler " << s.ruler_price << ", artwork " << s.artworkPrice << ", copyright " << s.copyrightPrice
              << ", price " << s.price << "}";
  }
};

std::vector<ArtworkPrice> MakeArtworks(const std::vector<Entry>& entries) {
  std::vector<ArtworkPrice> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ArtworkPrice a;
    a.ArtworkUID = "artwork-" + std::to_string(i + 1);
    a.Ruler = entries[i].ruler;
    a.ArtworkPrice = entries[i].artworkPrice;
    a.CopyrightPrice = entries[i].copyrightPrice;
    out.push_back(a);
  }
  return out;
}

std::vector<ArtworkPrice> WithRulers(const std::vector<std::int32_t>& rulers) {
  std::vector<Entry> entries;
  for (std::int32_t r : rulers) entries.push_back({r});
  return MakeArtworks(entries);
}

std::vector<Shares> SharesOf(const std::vector<ArtworkPrice>& artworks) {
  std::vector<Shares> out;
  for (const ArtworkPrice& a : artworks) out.push_back({a.RulerPrice, a.ArtworkPrice, a.CopyrightPrice, a.Price});
  return out;
}

// ---------------------------------------------------------------------------
// CalcPrice end to end

struct AllocationCase {
  const char* name;
  int64_t price;
  std::int32_t ruler;
  std::vector<Entry> artworks;
  std::vector<Shares> expected;  // per artwork, in list order
};

const AllocationCase kAllocationCases[] = {
    // 1429 per ruler; spread 4287/5716, second pass 4286/5715, remainder -1 to
    // the ruler-4 artwork; shares 9499 + 1 and 499 + 1.
    {"worked_example_10000_over_3_and_4", 10000, 7, {{3}, {4}}, {{1429, 4071, 214, 4285}, {1429, 5429, 286, 5715}}},
    {"single_artwork", 10000, 4, {{4}}, {{2500, 9500, 500, 10000}}},
    // 0.95 * 10019 = 9518.05: the prices add up to one less than the package.
    {"fraction_below_half_loses_one",
     10019,
     10,
     {{2}, {3}, {5}},
     {{1002, 1903, 100, 2003}, {1002, 2855, 150, 3005}, {1002, 4760, 250, 5010}}},
    // 0.95 * 10010 = 9509.5 rounds up to 9510; copyright 500.
    {"fraction_half_rounds_up",
     10010,
     10,
     {{2}, {3}, {5}},
     {{1001, 1901, 100, 2001}, {1001, 2852, 150, 3002}, {1001, 4757, 250, 5007}}},
    // One distinct ruler: the first artwork takes every remainder.
    {"equal_rulers_first_takes_remainders",
     50000,
     12,
     {{4}, {4}, {4}},
     {{4167, 15834, 834, 16668}, {4167, 15833, 833, 16666}, {4167, 15833, 833, 16666}}},
    // Every spread price is 0; only the half-up increment lands (9500.95).
    {"all_rulers_zero", 10001, 3, {{0}, {0}}, {{3334, 1, 0, 1}, {3334, 0, 0, 0}}},
    // Ruler price 0; the only ruler-20 artwork gets the increment of 19.95.
    {"ruler_price_zero",
     21,
     59,
     {{1}, {12}, {12}, {2}, {10}, {20}, {2}},
     {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}}},
    // Copyright target trunc(0.75) = 0: that pass never runs.
    {"copyright_pass_not_run_new_records", 15, 3, {{1}, {2}}, {{5, 4, 0, 4}, {5, 10, 0, 10}}},
    {"copyright_pass_not_run_keeps_stored_share", 15, 3, {{1, 0, 7}, {2, 0, 9}}, {{5, 4, 7, 11}, {5, 10, 9, 19}}},
    // Price 1: neither share pass runs; the price is the entry shares' sum.
    {"price_one_keeps_entry_shares", 1, 1, {{1, 3, 4}, {2, 5, 6}}, {{1, 3, 4, 7}, {1, 5, 6, 11}}},
    // Rulers below the package count: the second pass adds 2500 to each.
    {"positive_even_share", 10000, 10, {{2}, {3}}, {{1000, 4275, 225, 4500}, {1000, 5225, 275, 5500}}},
    // Rulers far above the package count: -666 each, floor of negatives.
    {"negative_amounts_not_clamped",
     100,
     1,
     {{1}, {10}, {10}},
     {{100, -539, -27, -566}, {100, 317, 16, 333}, {100, 317, 16, 333}}},
    // A negative ruler counts as 0: the same as rulers (3, 0).
    {"negative_ruler_counts_as_zero", 10000, 7, {{3}, {-4}}, {{1429, 6787, 358, 7145}, {1429, 2713, 142, 2855}}},
    {"negative_ruler_same_as_explicit_zero", 10000, 7, {{3}, {0}}, {{1429, 6787, 358, 7145}, {1429, 2713, 142, 2855}}},
    {"all_rulers_negative", 10001, 3, {{-1}, {-5}}, {{3334, 1, 0, 1}, {3334, 0, 0, 0}}},
};

class AllocationTable : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationTable, ProducesExpectedShares) {
  const AllocationCase& c = GetParam();
  std::vector<ArtworkPrice> artworks = MakeArtworks(c.artworks);
  CalcPrice(c.price, c.ruler, artworks);
  EXPECT_EQ(SharesOf(artworks), c.expected);
  for (std::size_t i = 0; i < artworks.size(); ++i) {
    EXPECT_EQ(artworks[i].Ruler, c.artworks[i].ruler) << "the record keeps its own ruler";
  }
}

INSTANTIATE_TEST_SUITE_P(CalcPrice, AllocationTable, ::testing::ValuesIn(kAllocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalcPrice, KeepsOrderAndEveryOtherField) {
  std::vector<ArtworkPrice> artworks(3);
  for (std::size_t i = 0; i < artworks.size(); ++i) {
    ArtworkPrice& a = artworks[i];
    a.ID = 100 + i;
    a.CreatedAt = model::Time{std::chrono::seconds{1700000000 + static_cast<int64_t>(i)}};
    a.UpdatedAt = a.CreatedAt;
    a.ArtworkPriceUID = "ap-" + std::to_string(i);
    a.ShowUID = "show";
    a.ArtworkUID = "artwork-" + std::to_string(i);
    a.Tfnum = "tf-" + std::to_string(i);
    a.ArtworkName = "name";
    a.ArtistName = "artist";
    a.SmallPic = "pic";
    a.Length = 10 + static_cast<std::int32_t>(i);
    a.Width = 20 + static_cast<std::int32_t>(i);
    a.Ruler = static_cast<std::int32_t>(5 - i);
    a.MarketPrice = 7;
    a.ArtistPrice = 8;
    a.FloatPrice = 9;
    a.Reward = "120";
    a.SaleAddress = "store";
  }
  const std::vector<ArtworkPrice> before = artworks;
  CalcPrice(12345, 12, artworks);
  ASSERT_EQ(artworks.size(), before.size());
  for (std::size_t i = 0; i < artworks.size(); ++i) {
    ArtworkPrice expected = before[i];
    expected.RulerPrice = artworks[i].RulerPrice;
    expected.ArtworkPrice = artworks[i].ArtworkPrice;
    expected.CopyrightPrice = artworks[i].CopyrightPrice;
    expected.Price = artworks[i].Price;
    const ArtworkPrice& got = artworks[i];
    EXPECT_EQ(got.ID, expected.ID);
    EXPECT_EQ(got.CreatedAt, expected.CreatedAt);
    EXPECT_EQ(got.UpdatedAt, expected.UpdatedAt);
    EXPECT_EQ(got.DeletedAt, expected.DeletedAt);
    EXPECT_EQ(got.ArtworkPriceUID, expected.ArtworkPriceUID);
    EXPECT_EQ(got.ShowUID, expected.ShowUID);
    EXPECT_EQ(got.ArtworkUID, expected.ArtworkUID);
    EXPECT_EQ(got.Tfnum, expected.Tfnum);
    EXPECT_EQ(got.ArtworkName, expected.ArtworkName);
    EXPECT_EQ(got.ArtistName, expected.ArtistName);
    EXPECT_EQ(got.SmallPic, expected.SmallPic);
    EXPECT_EQ(got.Length, expected.Length);
    EXPECT_EQ(got.Width, expected.Width);
    EXPECT_EQ(got.Ruler, expected.Ruler);
    EXPECT_EQ(got.MarketPrice, expected.MarketPrice);
    EXPECT_EQ(got.ArtistPrice, expected.ArtistPrice);
    EXPECT_EQ(got.FloatPrice, expected.FloatPrice);
    EXPECT_EQ(got.Reward, expected.Reward);
    EXPECT_EQ(got.SaleAddress, expected.SaleAddress);
  }
}

// For ordinary prices the shares meet fixed totals: artwork shares 0.95 * price
// rounded half up, copyright shares 0.05 * price truncated, and the prices
// their sum. Expected values are computed exactly in integers here.
TEST(CalcPrice, SharesMeetTheirTotalsOverARangeOfPrices) {
  struct Package {
    std::int32_t ruler;
    std::vector<std::int32_t> rulers;
  };
  const Package packages[] = {{10, {2, 3, 5}}, {7, {3, 4}}, {12, {4, 4, 4}}, {9, {1, 1, 2, 2, 5}}};
  for (const Package& p : packages) {
    for (int64_t price = 1000; price <= 20000; price += 7) {
      std::vector<ArtworkPrice> artworks = WithRulers(p.rulers);
      CalcPrice(price, p.ruler, artworks);
      int64_t artworkSum = 0, copyrightSum = 0, priceSum = 0;
      for (const ArtworkPrice& a : artworks) {
        artworkSum += a.ArtworkPrice;
        copyrightSum += a.CopyrightPrice;
        priceSum += a.Price;
      }
      const int64_t artwork_total = (95 * price + 50) / 100;
      const int64_t copyright_total = price / 20;
      ASSERT_EQ(artworkSum, artwork_total) << "price " << price << ", ruler " << p.ruler;
      ASSERT_EQ(copyrightSum, copyright_total) << "price " << price << ", ruler " << p.ruler;
      ASSERT_EQ(priceSum, artwork_total + copyright_total) << "price " << price << ", ruler " << p.ruler;
    }
  }
}

TEST(CalcPrice, OutsideItsPreconditionsLeavesTheListUntouched) {
  const std::vector<ArtworkPrice> before = MakeArtworks({{3, 11, 12}, {4, 13, 14}});
  struct Call {
    int64_t price;
    std::int32_t ruler;
  };
  for (const Call call : {Call{0, 7}, Call{-5, 7}, Call{kMin64, 7}, Call{10000, 0}, Call{10000, -1}}) {
    std::vector<ArtworkPrice> artworks = before;
    CalcPrice(call.price, call.ruler, artworks);
    EXPECT_EQ(SharesOf(artworks), SharesOf(before)) << call.price << "/" << call.ruler;
  }
  std::vector<ArtworkPrice> none;
  CalcPrice(10000, 7, none);
  EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------
// The 64-bit limits: these run under UBSan, so any signed overflow or
// out-of-range conversion fails the test.

TEST(CalcPriceLimits, HugeValuesWrapWithoutUndefinedBehaviour) {
  struct Case {
    int64_t price;
    std::int32_t ruler;
    std::vector<std::int32_t> rulers;
  };
  const Case cases[] = {
      {kMax64, 1, {kMax32, kMax32, kMax32}},
      {kMax64, 1, {kMax32}},
      {kMax64, 1, {kMax32, 1, 0}},
      {kMax64, kMax32, {kMax32, kMax32 - 1}},
      {kMax64 - 1, 3, {kMax32, 2, kMax32, 7, 0}},
      {(int64_t{1} << 62) + 12345, 1, {kMax32, 5}},
      {1, 1, {kMax32, kMax32}},
  };
  for (const Case& c : cases) {
    std::vector<ArtworkPrice> artworks = WithRulers(c.rulers);
    CalcPrice(c.price, c.ruler, artworks);
    for (const ArtworkPrice& a : artworks) {
      EXPECT_EQ(a.Price, WrapAdd(a.ArtworkPrice, a.CopyrightPrice));
      EXPECT_EQ(a.RulerPrice, artworks.front().RulerPrice);
    }
  }
}

TEST(CalcPriceLimits, RulerPriceBeyondRangeSaturates) {
  // INT64_MAX / 1 is 2^63 as a double, one past the largest int64.
  std::vector<ArtworkPrice> artworks = WithRulers({1});
  CalcPrice(kMax64, 1, artworks);
  EXPECT_EQ(artworks[0].RulerPrice, kMax64);
}

// Price 2^62 + 1 with package ruler 1 and one artwork of ruler 3: the spread
// remainder alternates between 1 and INT64_MIN for ever. The allocation must
// still end, and the spread still makes the artwork's amount the package price.
TEST(CalcPriceLimits, NonSettlingSpreadStillEnds) {
  const int64_t price = (int64_t{1} << 62) + 1;
  std::vector<ArtworkPrice> artworks = WithRulers({3});
  CalcPrice(price, 1, artworks);
  const double working = static_cast<double>(price);  // 2^62
  EXPECT_EQ(artworks[0].RulerPrice, int64_t{1} << 62);
  EXPECT_EQ(artworks[0].ArtworkPrice, static_cast<int64_t>(working * 0.95));
  EXPECT_EQ(artworks[0].CopyrightPrice, static_cast<int64_t>(working * 0.05));
}

TEST(TruncToInt64, SaturatesOutsideTheRangeAndMapsNanToZero) {
  struct Case {
    double in;
    int64_t out;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, kMax64},               // 2^63
      {1e300, kMax64},
      {std::numeric_limits<double>::infinity(), kMax64},
      {-9223372036854775808.0, kMin64},  // -2^63 is in range
      {-9223372036854777856.0, kMin64},  // next double below -2^63
      {-std::numeric_limits<double>::infinity(), kMin64},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncToInt64(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// The choice of the artwork that takes the remainders

struct ChoiceCase {
  std::vector<std::int32_t> rulers;
  std::size_t chosen;  // position from 1
};

const ChoiceCase kChoiceCases[] = {
    {{4, 4, 4}, 1},        // one distinct value
    {{7}, 1},              // single artwork
    {{5, 3, 3}, 1},        // 5 is the largest value held once
    {{2, 2, 3, 2}, 3},     // 3 is held once
    {{1, 1, 2, 2, 5}, 5},  // 5 is held once
    {{1, 2, 2, 3, 3}, 1},  // 3 and 2 held twice, 1 once
    {{6, 2, 6, 4, 4}, 2},  // 6 and 4 held twice, 2 once
    {{2, 2, 3, 3}, 3},     // nothing held once: first with the largest value
    {{3, 1, 3, 1}, 1},     // nothing held once: first with the largest value
    // Negative rulers count as 0.
    {{-1, 0}, 1},     // both 0: one distinct value
    {{-3, 0, 2}, 3},  // 2 is held once
    {{-1, 5, 5}, 1},  // 5 held twice, 0 once
    {{-2, -7}, 1},
    {{0, -1, 0, -9}, 1},  // all 0
};

class ChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTable, ChoosesExpectedArtwork) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(internal::FindArtworkToAdd(WithRulers(c.rulers)) + 1, c.chosen);
}

INSTANTIATE_TEST_SUITE_P(FindArtworkToAdd, ChoiceTable, ::testing::ValuesIn(kChoiceCases));

// ---------------------------------------------------------------------------
// Single passes

struct SpreadCase {
  const char* name;
  std::vector<std::int32_t> rulers;
  int64_t remainder;
  int64_t ruler_price;
  std::vector<int64_t> prices;
  int64_t total;
};

const SpreadCase kSpreadCases[] = {
    {"by_ruler_alone", {3, 4}, 0, 1429, {4287, 5716}, 10003},
    {"negative_remainder", {3, 4}, -3, 1429, {4286, 5715}, 10001},
    // The even share rounds towards zero: -5 over 2 is -2 each, not -3.
    {"negative_share_towards_zero", {1, 1}, -5, 10, {8, 8}, 16},
    {"positive_remainder", {2, 3}, 5000, 1000, {4500, 5500}, 10000},
    {"remainder_below_count", {2, 3, 5}, 2, 7, {14, 21, 35}, 70},
    {"negative_ruler_as_zero", {-4, 3}, 0, 10, {0, 30}, 30},
    // |INT64_MIN| over 1 artwork is exactly -2^63 again.
    {"min_remainder", {0}, kMin64, 1, {kMin64}, kMin64},
    // 2^63 - 1 rounds to 2^63 as a double: the share saturates.
    {"max_remainder_saturates", {0}, kMax64, 1, {kMax64}, kMax64},
    // Products and sums wrap modulo 2^64.
    {"product_wraps", {2}, 0, kMax64, {-2}, -2},
    {"sum_wraps", {1, 1}, 0, kMax64, {kMax64, kMax64}, -2},
};

class SpreadTable : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadTable, SetsPricesAfresh) {
  const SpreadCase& c = GetParam();
  std::vector<ArtworkPrice> artworks = WithRulers(c.rulers);
  for (ArtworkPrice& a : artworks) a.Price = 999999;  // a previous pass must not count
  EXPECT_EQ(internal::CalcTotalPrice(artworks, c.remainder, c.ruler_price), c.total);
  std::vector<int64_t> prices;
  for (const ArtworkPrice& a : artworks) {
    prices.push_back(a.Price);
    EXPECT_EQ(a.RulerPrice, c.ruler_price);
  }
  EXPECT_EQ(prices, c.prices);
}

INSTANTIATE_TEST_SUITE_P(CalcTotalPrice, SpreadTable, ::testing::ValuesIn(kSpreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SharePassCase {
  const char* name;
  std::vector<int64_t> prices;
  int64_t remainder;
  std::vector<int64_t> artworkShares;
  std::vector<int64_t> copyrightShares;
};

const SharePassCase kSharePassCases[] = {
    {"worked_example", {4286, 5714}, 0, {4071, 5428}, {214, 285}},
    {"remainder_below_count_adds_nothing", {4286, 5714}, 1, {4071, 5428}, {214, 285}},
    {"remainder_spread_evenly", {4286, 5714}, 5, {4073, 5430}, {216, 287}},
    {"negative_remainder", {4286, 5714}, -3, {4070, 5427}, {213, 284}},
    // floor, not truncation: -539.6 -> -540 and -28.4 -> -29.
    {"negative_price_floors_down", {-568, 334}, 0, {-540, 317}, {-29, 16}},
    {"exact_products", {20, 10000}, 0, {19, 9500}, {1, 500}},
    {"extreme_prices",
     {kMax64, kMin64},
     0,
     {8762203435012036608, -8762203435012036608},
     {461168601842738816, -461168601842738816}},
};

class SharePassTable : public ::testing::TestWithParam<SharePassCase> {};

TEST_P(SharePassTable, SetsSharesAfresh) {
  const SharePassCase& c = GetParam();
  std::vector<ArtworkPrice> artworks(c.prices.size());
  for (std::size_t i = 0; i < artworks.size(); ++i) {
    artworks[i].Price = c.prices[i];
    artworks[i].ArtworkPrice = 777;  // a previous pass must not count
    artworks[i].CopyrightPrice = 777;
  }
  int64_t artworkSum = 0, copyrightSum = 0;
  for (int64_t v : c.artworkShares) artworkSum = WrapAdd(artworkSum, v);
  for (int64_t v : c.copyrightShares) copyrightSum = WrapAdd(copyrightSum, v);

  EXPECT_EQ(internal::CalcArtworkPrice(artworks, c.remainder), artworkSum);
  EXPECT_EQ(internal::CalcCopyrightPrice(artworks, c.remainder), copyrightSum);
  std::vector<int64_t> artworkShares, copyrightShares;
  for (std::size_t i = 0; i < artworks.size(); ++i) {
    artworkShares.push_back(artworks[i].ArtworkPrice);
    copyrightShares.push_back(artworks[i].CopyrightPrice);
    EXPECT_EQ(artworks[i].Price, c.prices[i]) << "the pass only reads Price";
  }
  EXPECT_EQ(artworkShares, c.artworkShares);
  EXPECT_EQ(copyrightShares, c.copyrightShares);
}

INSTANTIATE_TEST_SUITE_P(SharePasses, SharePassTable, ::testing::ValuesIn(kSharePassCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace artshow::pricing
