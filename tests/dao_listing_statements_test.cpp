// ShowListWithRel's statements for each combination of filters, against
// the statements written out in full: the conditions, their order, their
// spacing and the values bound to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao/art_show.h"

namespace artshow {
namespace {

// The statements are compared character by character, so the uneven spacing here is part of the
// expectation and must not be tidied. This text ends in a space and each condition starts with
// one, which puts two spaces before WHERE.
constexpr const char* kSelect =
    "SELECT DISTINCT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, "
    "a.price, a.reward ,a.create_time, a.operator, a.is_show,  case     when c.deleted_at is null then  c.address   "
    "else ''    end as address,    case    when c.deleted_at is null then  c.show_time     else ''   end as "
    "show_time, a.created_at FROM art_show as a left join  ( select * from show_rel where  deleted_at is  null )  "
    "as c on a.show_uid = c.show_uid ";
// Has the same join as the page statement, so conditions on the aliases a and c can be used
// unchanged in both.
constexpr const char* kCount =
    "SELECT count(*) FROM art_show as a left join  ( select * from show_rel where  deleted_at is  null )  as c on "
    "a.show_uid = c.show_uid ";
// After the creation time come the other selected columns as tie-breakers, so rows created at the
// same moment have a settled order and do not jump between pages.
constexpr const char* kOrder =
    " ORDER BY a.created_at desc , a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, "
    "a.artwork_num, a.ruler, a.price, a.reward, a.create_time, a.operator, a.is_show, address, show_time";

struct FilterCase {
  const char* name;
  dao::ShowListQuery query;
  // This text and the parameters below are shared by the count and the page statement; the page
  // adds its order and limits after them.
  std::string where;
  db::Params params;
  bool filtered;
};

std::vector<FilterCase> Cases() {
  dao::ShowListQuery none;
  dao::ShowListQuery artist;
  artist.artist_name = "Li";
  dao::ShowListQuery every;
  every.artist_name = "Li";
  every.show_name = "Spring";
  every.show_seq = "AS24";
  every.start_show_time = "2024-01-01";
  every.end_show_time = "2024-12-31";
  every.start_price = 10;
  every.end_price = 20;
  every.start_reward = 1;
  every.end_reward = 2;
  every.address = "Hall";
  // The repeated 3 is dropped and the first-seen order kept, so the statement has two placeholders
  // bound to 3 and then 1.
  every.statuses = {3, 1, 3};
  dao::ShowListQuery half_ranges;  // a show time without its end, a price without its end: no condition
  half_ranges.start_show_time = "2024-01-01";
  half_ranges.start_price = 10;
  // An end without a start does make a condition: the start is bound as 0, giving between 0 and 5.
  // It is the missing end that drops the other two ranges.
  half_ranges.end_reward = 5;
  dao::ShowListQuery statuses_only;
  statuses_only.statuses = {2, 300};
  // Parameters are listed in the order of the placeholders. A name such as Li is bound as %Li% and
  // does not appear in the SQL text.
  return {
      {"none", none, " WHERE a.deleted_at is null", {}, false},
      {"artist", artist, " WHERE  a.artist_name like ?  AND a.deleted_at is null", {std::string("%Li%")}, true},
      {"every filter",
       every,
       " WHERE  a.artist_name like ?  AND  a.show_name like ?  AND  a.show_seq like ?  AND c.show_time between  ? "
       "and ? AND  a.price between  ? and ? AND  a.reward between  ? and ? AND  c.address like ? AND  a.is_show in "
       "(?,?) AND a.deleted_at is null",
       {std::string("%Li%"), std::string("%Spring%"), std::string("%AS24%"), std::string("2024-01-01"),
        std::string("2024-12-31"), std::int64_t{10}, std::int64_t{20}, std::int64_t{1}, std::int64_t{2},
        std::string("%Hall%"), std::int64_t{3}, std::int64_t{1}},
       true},
      {"half ranges",
       half_ranges,
       " WHERE  a.reward between  ? and ? AND a.deleted_at is null",
       {std::int64_t{0}, std::int64_t{5}},
       true},
      // A status no stored is_show can hold is bound as NULL; statuses alone
      // are no filter.
      {"statuses only",
       statuses_only,
       " WHERE  a.is_show in (?,?) AND a.deleted_at is null",
       {std::int64_t{2}, db::Null{}},
       false},
  };
}

TEST(ShowListWithRelStatements, EachFilterCombinationAsWrittenOut) {
  for (const FilterCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const dao::WithRelFilters filters = dao::ShowListWithRelFilters(c.query);
    EXPECT_EQ(filters.filtered, c.filtered);

    const dao::Statement count = dao::ShowListWithRelCount(filters);
    EXPECT_EQ(count.sql, std::string(kCount) + c.where);
    EXPECT_EQ(count.params, c.params);

    // Page 3 with 10 rows a page skips (3 - 1) * 10 = 20 rows, so 10 and 20 are bound after the
    // filter's own values.
    const dao::Statement page = dao::ShowListWithRelPage(filters, {.page = 3, .page_size = 10});
    EXPECT_EQ(page.sql, std::string(kSelect) + c.where + kOrder + " LIMIT ? OFFSET ?");
    db::Params page_params = c.params;
    page_params.emplace_back(std::int64_t{10});
    page_params.emplace_back(std::int64_t{20});
    EXPECT_EQ(page.params, page_params);
  }
}

TEST(ShowListWithRelStatements, ABoundaryGoesBeforeTheOrder) {
  dao::WithRelFilters filters = dao::ShowListWithRelFilters({});
  // The extra condition passed to the page function brings only its text; its value has to be
  // appended to the filter's parameters beforehand, so that it is bound ahead of the limit.
  filters.params.emplace_back(std::string("2024-05-01 00:00:00"));
  // The first page skips nothing, so the statement ends at LIMIT without an OFFSET and has one
  // parameter fewer.
  const dao::Statement page = dao::ShowListWithRelPage(filters, {.page = 1, .page_size = 10}, " AND a.created_at >= ?");
  EXPECT_EQ(page.sql,
            std::string(kSelect) + " WHERE a.deleted_at is null AND a.created_at >= ?" + kOrder + " LIMIT ?");
  EXPECT_EQ(page.params, (db::Params{std::string("2024-05-01 00:00:00"), std::int64_t{10}}));
}

}  // namespace
}  // namespace artshow
