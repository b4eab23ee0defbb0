#pragma once
// Paging of the listings and what a listing returns when a statement fails.
#include <cstdint>
#include <string>
#include <vector>

#include "dao/queries.h"
#include "db/handle.h"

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

}  // namespace artshow::dao
