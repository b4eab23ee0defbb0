#pragma once
// Paging of the listings and what a listing returns when a statement fails.
#include <cstdint>
#include <string>
#include <vector>

#include "dao/logged.h"
#include "dao/queries.h"
#include "dao/record_mapping.h"
#include "db/handle.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::dao {

// Appends " LIMIT ?" when the page size is above 0 and " OFFSET ?" when
// (page - 1) * page size is above 0, binding both values. Pages 0 and 1 both
// start at the first row; a page size of 0 returns every row. The offset is
// computed in 64 bits, so extreme page numbers cannot overflow.
inline std::string PagingClause(const Paging& paging, db::Params& params) {
  std::string clause;
  const std::int64_t offset = (static_cast<std::int64_t>(paging.page) - 1) * paging.page_size;
  if (paging.page_size > 0) {
    clause += " LIMIT ?";
    params.emplace_back(std::int64_t{paging.page_size});
  }
  if (offset > 0) {
    clause += " OFFSET ?";
    params.emplace_back(offset);
  }
  return clause;
}

// A listing's rows and total together with the failure, if any: a listing
// that fails half way still returns what it read before the failure.
template <class T>
struct Page {
  std::int64_t total = 0;
  std::vector<T> list;
  Status status;
};

// Which statement of a listing runs first. Either way a failure stops the
// listing there: the page and total read before it are kept.
enum class CountOrder { kAfterPage, kBeforePage };

// A listing's page and total. Both are reads that concurrent calls with the
// same request share (db::Pool::QueryCoalesced): the totals ignore the page,
// and most calls ask for the first pages. A failed statement is logged with
// its message (page_err or count_err).
template <class Row>
Page<Row> ReadListing(db::CallPool pool, const Statement& page, std::string_view page_err, const Statement& count,
                      std::string_view count_err, CountOrder order) {
  Page<Row> out;
  const auto read_page = [&] {
    auto rows = pool.QueryCoalesced(page.sql, page.params);
    if (!rows) {
      out.status = Logged(page_err, rows.error());
      return false;
    }
    out.list = ReadAll<Row>(**rows);
    return true;
  };
  const auto read_count = [&] {
    auto rows = pool.QueryCoalesced(count.sql, count.params);
    if (!rows) {
      out.status = Logged(count_err, rows.error());
      return false;
    }
    out.total = (*rows)->Empty() ? 0 : db::ToInt64((*rows)->At(0, 0));
    return true;
  };
  if (order == CountOrder::kAfterPage) {
    if (read_page()) read_count();
  } else {
    if (read_count()) read_page();
  }
  return out;
}

}  // namespace artshow::dao
