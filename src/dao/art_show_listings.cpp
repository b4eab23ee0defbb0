// The package listings: pages read by index in created_at order and stopped
// at the page, totals from the summaries where no filter applies.
#include "dao/art_show.h"
#include "dao/live_rows.h"
#include "dao/paging.h"
#include "dao/sql_text.h"
#include "model/status.h"

namespace artshow::dao {
namespace {

constexpr std::string_view kListFindErr = "ArtShowList Find err";
constexpr std::string_view kListCountErr = "ArtShowList Count err";
constexpr std::string_view kByStatusCountErr = "ArtShowListByApplyStatus Count err";
constexpr std::string_view kByStatusFindErr = "ArtShowListByApplyStatus Find err";
constexpr std::string_view kForArtworkCountErr = "QueryArtShowForArtwork count err";
constexpr std::string_view kForArtworkFindErr = "QueryArtShowForArtwork  err";

// Pages come newest first. Rows of equal created_at come newest id first, so
// that consecutive pages of an unchanged table neither lose nor repeat a row.
// ShowListWithApply's pages, which name no order, take the same one: without
// it the database may read page 1 by an index and page 2 by a scan, in
// different orders.

// ShowList: every package, removed ones included. Then, optionally,
// " WHERE a.is_show in (?,...)" and " AND a.created_at >= ?", then the order
// and the page.
constexpr std::string_view kShowListSql =
    "SELECT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator, a.is_show, a.created_at FROM art_show as a";
constexpr std::string_view kNewestFirstSql = " ORDER BY a.created_at desc , a.id desc";

// ShowListWithRel: live packages with the place and time of each live link,
// then the WHERE of the filters (WithRelFilters), the order and the page.
constexpr std::string_view kWithRelSql =
    "SELECT DISTINCT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, "
    "a.price, a.reward ,a.create_time, a.operator, a.is_show,  case     when c.deleted_at is null then  c.address   "
    "else ''    end as address,    case    when c.deleted_at is null then  c.show_time     else ''   end as "
    "show_time, a.created_at FROM art_show as a left join  ( select * from show_rel where  deleted_at is  null )  "
    "as c on a.show_uid = c.show_uid ";
constexpr std::string_view kWithRelCountSql =
    "SELECT count(*) FROM art_show as a left join  ( select * from show_rel where  deleted_at is  null )  as c on "
    "a.show_uid = c.show_uid ";
// The DISTINCT rows have no id: after created_at they are ordered by every
// column they have, which orders any two distinct rows.
constexpr std::string_view kWithRelOrderSql =
    " ORDER BY a.created_at desc , a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, "
    "a.artwork_num, a.ruler, a.price, a.reward, a.create_time, a.operator, a.is_show, address, show_time";
constexpr std::string_view kCreatedAtFromSql = " AND a.created_at >= ?";

// ShowListWithApply: the packages of one status with every link row; then
// the page.
constexpr std::string_view kByStatusSql =
    "SELECT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.is_show, b.address ,b.show_time FROM art_show as a left join  show_rel as b on b.show_uid = "
    "a.show_uid WHERE a.is_show = ? ORDER BY a.created_at desc , a.id desc";
constexpr std::int32_t kDefaultApplyStatus = model::ToNumber(model::ApplyStatus::kListed);

// ShowListForArtwork: an artist's shown packages with every link row; then
// the page.
constexpr std::string_view kForArtworkSql =
    "SELECT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.is_show, b.address ,b.show_time FROM art_show as a left join  show_rel as b on a.show_uid = "
    "b.show_uid WHERE a.artist_uid = ? and a.is_show = ?";
constexpr std::string_view kForArtworkCountSql =
    "SELECT count(*) FROM art_show as a left join  show_rel as b on a.show_uid = b.show_uid WHERE a.artist_uid = ? "
    "and a.is_show = ?";
constexpr std::int64_t kShownStatus = model::ToNumber(model::PackageStatus::kInShow);

// Totals from the summaries: ShowList's count(*) of rows (removed ones
// included), ShowListWithRel's count(*) of live rows joined to their live
// links, ShowListWithApply's count(*) of rows joined to every link row; the
// first two optionally followed by " WHERE status in (?,...)".
constexpr std::string_view kPackagesTotalSql = "SELECT IFNULL(SUM(packages), 0) FROM art_show_summary";
constexpr std::string_view kRelRowsTotalSql = "SELECT IFNULL(SUM(rel_rows), 0) FROM art_show_summary";
constexpr std::string_view kApplyRowsTotalSql = "SELECT IFNULL(SUM(apply_rows), 0) FROM art_show_summary WHERE status = ?";

const std::string kLiveA = LivePlain("a");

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
    out.sql += Cat({" WHERE status in ", db::InList(statuses->size())});
    db::AppendInList(out.params, *statuses);
  }
  return out;
}

}  // namespace

WithRelFilters ShowListWithRelFilters(const ShowListQuery& query) {
  WithRelFilters out;
  // Each filter of the request that is set: its condition and values, in
  // this order.
  const auto like = [&](const std::string& value, std::string_view condition) {
    if (value.empty()) return;
    out.conditions.emplace_back(condition);
    out.params.emplace_back(Like(value));
  };
  const auto between = [&](bool set, std::string_view condition, db::Value from, db::Value to) {
    if (!set) return;
    out.conditions.emplace_back(condition);
    out.params.push_back(std::move(from));
    out.params.push_back(std::move(to));
  };
  like(query.artist_name, " a.artist_name like ? ");
  like(query.show_name, " a.show_name like ? ");
  like(query.show_seq, " a.show_seq like ? ");
  between(!query.start_show_time.empty() && !query.end_show_time.empty(), "c.show_time between  ? and ?",
          query.start_show_time, query.end_show_time);
  between(query.end_price != 0, " a.price between  ? and ?", query.start_price, query.end_price);
  between(query.end_reward != 0, " a.reward between  ? and ?", query.start_reward, query.end_reward);
  like(query.address, " c.address like ?");
  out.filtered = !out.conditions.empty();
  if (!query.statuses.empty()) {
    const db::Params statuses = StoredStatuses(query.statuses);
    out.conditions.push_back(Cat({" a.is_show in ", db::InList(statuses.size())}));
    db::AppendInList(out.params, statuses);
  }
  out.conditions.push_back(kLiveA);
  return out;
}

Statement ShowListWithRelPage(const WithRelFilters& filters, const Paging& paging, std::string_view from) {
  db::Params params = filters.params;
  std::string sql = Cat({kWithRelSql, Where(filters.conditions), from, kWithRelOrderSql});
  sql += PagingClause(paging, params);
  return {std::move(sql), std::move(params)};
}

Statement ShowListWithRelCount(const WithRelFilters& filters) {
  return {Cat({kWithRelCountSql, Where(filters.conditions)}), filters.params};
}

Page<model::ArtShowRes> ArtShowListWithRel(db::CallPool pool, const ShowListQuery& query) {
  const WithRelFilters filters = ShowListWithRelFilters(query);
  const std::int64_t rows_before_page_end = RowsBeforePageEnd(query.paging);
  if (filters.filtered || rows_before_page_end <= 0) {
    // Filters match rows anywhere in the table: the page is taken from every
    // matching row, and the total counts them.
    return ReadListing<model::ArtShowRes>(pool, ShowListWithRelPage(filters, query.paging), kListFindErr,
                                          ShowListWithRelCount(filters), kListCountErr, CountOrder::kAfterPage);
  }

  // Without filters, the page's rows come from the packages down to the
  // created_at of the (offset + limit)-th newest live package: every package
  // yields at least one distinct row, and the whole group of packages with
  // that created_at is included, so the ordered page is the same as over the
  // whole table.
  const db::Params statuses = StoredStatuses(query.statuses);
  auto boundary = NewestCreatedAt(pool, statuses, true, rows_before_page_end);
  if (!boundary) {
    Page<model::ArtShowRes> out;
    out.status = Logged(kListFindErr, boundary.error());
    return out;
  }
  WithRelFilters bounded = filters;
  std::string_view from;
  if (*boundary && !std::holds_alternative<db::Null>(**boundary)) {
    from = kCreatedAtFromSql;
    bounded.params.push_back(**boundary);
  }
  const Statement total = SummaryTotal(kRelRowsTotalSql, query.statuses.empty() ? nullptr : &statuses);
  Page<model::ArtShowRes> out = ReadListing<model::ArtShowRes>(pool, ShowListWithRelPage(bounded, query.paging, from),
                                                               kListFindErr, total, kListCountErr, CountOrder::kAfterPage);
  if (out.status && *boundary && out.list.size() < static_cast<std::size_t>(query.paging.page_size)) {
    // Packages identical in every listed column collapse into one row, so the
    // packages down to the boundary gave fewer rows than the page needs: take
    // the page from every row instead.
    const Statement all = ShowListWithRelPage(filters, query.paging);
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
    where = Cat({" WHERE a.is_show in ", db::InList(statuses.size())});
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
      where += kCreatedAtFromSql;
      params.push_back(**boundary);
    }
  }
  db::Params page_params = params;
  const std::string paging = PagingClause(query.paging, page_params);
  const std::string page_sql = Cat({kShowListSql, where, kNewestFirstSql, paging});
  const Statement total = SummaryTotal(kPackagesTotalSql, by_status);
  return ReadListing<model::ArtShowRes>(pool, {page_sql, page_params}, kListFindErr, total, kListCountErr,
                                        CountOrder::kAfterPage);
}

Page<model::ArtShowRes> ArtShowListByApplyStatus(db::CallPool pool, const ShowListQuery& query) {
  const std::int32_t status = query.statuses.empty() ? kDefaultApplyStatus : query.statuses.back();
  db::Params page_params{std::int64_t{status}};
  const std::string page_sql = std::string(kByStatusSql) + PagingClause(query.paging, page_params);
  return ReadListing<model::ArtShowRes>(pool, {page_sql, page_params}, kByStatusFindErr,
                                        {std::string(kApplyRowsTotalSql), {StoredStatus(status)}}, kByStatusCountErr,
                                        CountOrder::kBeforePage);
}

Page<model::ArtShowRes> QueryArtShowForArtwork(db::CallPool pool, const ArtistShowsQuery& query) {
  const db::Params params{query.artist_uid, kShownStatus};
  db::Params page_params = params;
  const std::string page_sql = std::string(kForArtworkSql) + PagingClause(query.paging, page_params);
  return ReadListing<model::ArtShowRes>(pool, {page_sql, page_params}, kForArtworkFindErr,
                                        {std::string(kForArtworkCountSql), params}, kForArtworkCountErr,
                                        CountOrder::kBeforePage);
}

}  // namespace artshow::dao
