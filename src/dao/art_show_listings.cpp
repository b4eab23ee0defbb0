// The package listings: pages read by index in created_at order and stopped
// at the page, totals from the summaries where no filter applies.
#include "dao/art_show.h"
#include "dao/art_show_sql.h"

namespace artshow::dao {

using namespace art_show_sql;

namespace {

std::string Like(const std::string& value) { return "%" + value + "%"; }

// The distinct statuses of a request, in its order, as StoredStatus binds
// them. IN is set membership, so dropping repeats changes no result.
db::Params StoredStatuses(const std::vector<std::int32_t>& statuses) {
  db::Params out;
  for (std::int32_t s : statuses) {
    const db::Value v = StoredStatus(s);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// offset + limit of a page, in 64 bits; 0 when the page has no limit.
std::int64_t RowsBeforePageEnd(const Paging& paging) {
  if (paging.page_size <= 0) return 0;
  const std::int64_t offset = (static_cast<std::int64_t>(paging.page) - 1) * paging.page_size;
  return std::max<std::int64_t>(offset, 0) + paging.page_size;
}

// The created_at of the n-th newest package (n >= 1), among the given
// statuses (all when empty), live ones only when `live`. Each status is one
// index range read newest first and stopped after n rows. nullopt when
// there are fewer than n packages; a NULL created_at reads as db::Null.
Result<std::optional<db::Value>> NewestCreatedAt(db::CallPool pool, const db::Params& statuses, bool live,
                                                 std::int64_t n) {
  const std::string live_cond = live ? " AND " + kLiveA : "";
  std::string sql;
  db::Params params;
  if (statuses.size() <= 1) {
    sql = "SELECT a.created_at FROM art_show as a WHERE ";
    if (statuses.empty()) {
      sql += live ? kLiveA : "1";
    } else {
      sql += Cat({"a.is_show = ?", live_cond});
      params.push_back(statuses.front());
    }
    sql += " ORDER BY a.created_at desc LIMIT 1 OFFSET ?";
  } else {
    // Rounded to the lengths of IN lists, so that few statement texts are
    // kept prepared; the padding statuses are NULL and match nothing.
    const std::size_t ranges = db::InListLength(statuses.size());
    sql = "SELECT t.created_at FROM (";
    for (std::size_t i = 0; i < ranges; ++i) {
      if (i > 0) sql += " UNION ALL ";
      sql += Cat({"(SELECT a.created_at FROM art_show as a WHERE a.is_show = ?", live_cond,
                  " ORDER BY a.created_at desc LIMIT ?)"});
      params.push_back(i < statuses.size() ? statuses[i] : db::Value{db::Null{}});
      params.emplace_back(n);
    }
    sql += ") as t ORDER BY t.created_at desc LIMIT 1 OFFSET ?";
  }
  params.emplace_back(n - 1);
  auto rows = pool.QueryCoalesced(sql, params);
  if (!rows) return Fail(rows.error());
  if ((*rows)->Empty()) return std::optional<db::Value>{};
  const auto& cell = (*rows)->At(0, 0);
  if (!cell) return std::optional<db::Value>{db::Value{db::Null{}}};
  return std::optional<db::Value>{db::Value{*cell}};
}

// The statement of a total from the summaries, over the given statuses or
// over all.
Statement SummaryTotal(std::string_view head, const db::Params* statuses) {
  Statement out{std::string(head), {}};
  if (statuses != nullptr) {
    out.sql += Cat({kSummaryStatusIn, db::InList(statuses->size())});
    db::AppendInList(out.params, *statuses);
  }
  return out;
}

}  // namespace

Page<model::ArtShowRes> ArtShowListWithRel(db::CallPool pool, const ShowListQuery& query) {
  std::vector<std::string> conditions;
  db::Params params;
  if (!query.artist_name.empty()) {
    conditions.emplace_back(kArtistNameLike);
    params.emplace_back(Like(query.artist_name));
  }
  if (!query.show_name.empty()) {
    conditions.emplace_back(kShowNameLike);
    params.emplace_back(Like(query.show_name));
  }
  if (!query.show_seq.empty()) {
    conditions.emplace_back(kShowSeqLike);
    params.emplace_back(Like(query.show_seq));
  }
  if (!query.start_show_time.empty() && !query.end_show_time.empty()) {
    conditions.emplace_back(kShowTimeBetween);
    params.emplace_back(query.start_show_time);
    params.emplace_back(query.end_show_time);
  }
  if (query.end_price != 0) {
    conditions.emplace_back(kPriceBetween);
    params.emplace_back(query.start_price);
    params.emplace_back(query.end_price);
  }
  if (query.end_reward != 0) {
    conditions.emplace_back(kRewardBetween);
    params.emplace_back(query.start_reward);
    params.emplace_back(query.end_reward);
  }
  if (!query.address.empty()) {
    conditions.emplace_back(kAddressLike);
    params.emplace_back(Like(query.address));
  }
  const bool filtered = !conditions.empty();
  const db::Params statuses = StoredStatuses(query.statuses);
  if (!query.statuses.empty()) {
    conditions.push_back(Cat({kIsShowIn, db::InList(statuses.size())}));
    db::AppendInList(params, statuses);
  }
  conditions.emplace_back(kLiveA);

  // The page statement over the rows that `where` keeps.
  const auto page_statement = [&](const std::string& where, db::Params page_params) {
    const std::string paging = PagingClause(query.paging, page_params);
    return Statement{Cat({"SELECT DISTINCT ", kWithRelSelect, " FROM ", kWithRelFrom, kWithRelJoin}) + where +
                         Cat({" ORDER BY ", kWithRelOrder}) + paging,
                     std::move(page_params)};
  };
  const std::int64_t rows_before_page_end = RowsBeforePageEnd(query.paging);
  if (filtered || rows_before_page_end <= 0) {
    // Filters match rows anywhere in the table: the page is taken from every
    // matching row, and the total counts them.
    const Statement page = page_statement(Where(conditions), params);
    const std::string count_sql = Cat({"SELECT count(*) FROM ", kWithRelFrom, kWithRelJoin}) + Where(conditions);
    return ReadListing<model::ArtShowRes>(pool, page, kListFindErr, {count_sql, params}, kListCountErr,
                                          CountOrder::kAfterPage);
  }

  // Without filters, the page's rows come from the packages down to the
  // created_at of the (offset + limit)-th newest live package: every package
  // yields at least one distinct row, and the whole group of packages with
  // that created_at is included, so the ordered page is the same as over the
  // whole table.
  auto boundary = NewestCreatedAt(pool, query.statuses.empty() ? db::Params{} : statuses, true, rows_before_page_end);
  if (!boundary) {
    Page<model::ArtShowRes> out;
    out.status = Logged(kListFindErr, boundary.error());
    return out;
  }
  std::string where = Where(conditions);
  db::Params bounded_params = params;
  if (*boundary && !std::holds_alternative<db::Null>(**boundary)) {
    where += kCreatedAtFrom;
    bounded_params.push_back(**boundary);
  }
  const Statement page = page_statement(where, std::move(bounded_params));
  const Statement total = SummaryTotal(kRelRowsTotal, query.statuses.empty() ? nullptr : &statuses);
  Page<model::ArtShowRes> out =
      ReadListing<model::ArtShowRes>(pool, page, kListFindErr, total, kListCountErr, CountOrder::kAfterPage);
  if (out.status && *boundary && out.list.size() < static_cast<std::size_t>(query.paging.page_size)) {
    // Packages identical in every listed column collapse into one row, so the
    // packages down to the boundary gave fewer rows than the page needs: take
    // the page from every row instead.
    const Statement all = page_statement(Where(conditions), params);
    auto rows = pool.Query(all.sql, all.params);
    if (!rows) {
      // As a failed page: no rows, no total.
      out.status = Logged(kListFindErr, rows.error());
      out.list.clear();
      out.total = 0;
      return out;
    }
    out.list = ReadAll<model::ArtShowRes>(*rows);
  }
  return out;
}

Page<model::ArtShowRes> ArtShowList(db::CallPool pool, const ShowListQuery& query) {
  const db::Params statuses = StoredStatuses(query.statuses);
  const db::Params* by_status = query.statuses.empty() ? nullptr : &statuses;
  std::string where;
  db::Params params;
  if (by_status != nullptr) {
    where = Cat({" WHERE", kIsShowIn, db::InList(statuses.size())});
    db::AppendInList(params, statuses);
  }

  const std::int64_t rows_before_page_end = RowsBeforePageEnd(query.paging);
  if (statuses.size() > 1 && rows_before_page_end > 0) {
    // Several statuses: one index range each; reading down to the
    // created_at of the (offset + limit)-th newest row among them covers the
    // page.
    auto boundary = NewestCreatedAt(pool, statuses, false, rows_before_page_end);
    if (!boundary) {
      Page<model::ArtShowRes> out;
      out.status = Logged(kListFindErr, boundary.error());
      return out;
    }
    if (*boundary && !std::holds_alternative<db::Null>(**boundary)) {
      where += kCreatedAtFrom;
      params.push_back(**boundary);
    }
  }
  db::Params page_params = params;
  const std::string paging = PagingClause(query.paging, page_params);
  const std::string page_sql =
      Cat({"SELECT ", kListSelect, " FROM ", kListFrom}) + where + Cat({" ORDER BY ", kNewestFirstById}) + paging;
  const Statement total = SummaryTotal(kPackagesTotal, by_status);
  return ReadListing<model::ArtShowRes>(pool, {page_sql, page_params}, kListFindErr, total, kListCountErr,
                                        CountOrder::kAfterPage);
}

Page<model::ArtShowRes> ArtShowListByApplyStatus(db::CallPool pool, const ShowListQuery& query) {
  const std::int32_t status = query.statuses.empty() ? kDefaultApplyStatus : query.statuses.back();
  db::Params page_params{std::int64_t{status}};
  const std::string page_sql = Cat({"SELECT ", kWithLinkSelect, " FROM ", kByStatusFrom, kByStatusJoin, " WHERE ",
                                    kByStatusCond, " ORDER BY ", kNewestFirstById}) +
                               PagingClause(query.paging, page_params);
  return ReadListing<model::ArtShowRes>(pool, {page_sql, page_params}, kByStatusFindErr,
                                        {std::string(kApplyRowsTotalSql), {StoredStatus(status)}}, kByStatusCountErr,
                                        CountOrder::kBeforePage);
}

Page<model::ArtShowRes> QueryArtShowForArtwork(db::CallPool pool, const ArtistShowsQuery& query) {
  const db::Params params{query.artist_uid, kShownStatus};
  const std::string from_where = Cat({" FROM ", kForArtworkFrom, kForArtworkJoin, " WHERE ", kForArtworkCond});
  db::Params page_params = params;
  const std::string page_sql = Cat({"SELECT ", kWithLinkSelect}) + from_where + PagingClause(query.paging, page_params);
  return ReadListing<model::ArtShowRes>(pool, {page_sql, page_params}, kForArtworkFindErr,
                                        {"SELECT count(*)" + from_where, params}, kForArtworkCountErr,
                                        CountOrder::kBeforePage);
}

}  // namespace artshow::dao
