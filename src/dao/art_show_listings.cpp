// The package listings: pages read by index in created_at order and stopped
// at the page, totals from the summaries where no filter applies.
#include "dao/art_show.h"
#include "dao/art_show_sql.h"

namespace artshow::dao {

using namespace art_show_sql;

Page<model::ArtShowRes> ArtShowListWithRel(const ShowListQuery& query) {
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
    return ReadListing<model::ArtShowRes>(page, kListFindErr, {count_sql, params}, kListCountErr,
                                          CountOrder::kAfterPage);
  }

  // Without filters, the page's rows come from the packages down to the
  // created_at of the (offset + limit)-th newest live package: every package
  // yields at least one distinct row, and the whole group of packages with
  // that created_at is included, so the ordered page is the same as over the
  // whole table.
  auto boundary = NewestCreatedAt(query.statuses.empty() ? db::Params{} : statuses, true, rows_before_page_end);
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
      ReadListing<model::ArtShowRes>(page, kListFindErr, total, kListCountErr, CountOrder::kAfterPage);
  if (out.status && *boundary && out.list.size() < static_cast<std::size_t>(query.paging.page_size)) {
    // Packages identical in every listed column collapse into one row, so the
    // packages down to the boundary gave fewer rows than the page needs: take
    // the page from every row instead.
    const Statement all = page_statement(Where(conditions), params);
    auto rows = db::Shared().Query(all.sql, all.params);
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

Page<model::ArtShowRes> ArtShowList(const ShowListQuery& query) {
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
    auto boundary = NewestCreatedAt(statuses, false, rows_before_page_end);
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
  return ReadListing<model::ArtShowRes>({page_sql, page_params}, kListFindErr, total, kListCountErr,
                                        CountOrder::kAfterPage);
}

Page<model::ArtShowRes> ArtShowListByApplyStatus(const ShowListQuery& query) {
  const std::int32_t status = query.statuses.empty() ? kDefaultApplyStatus : query.statuses.back();
  db::Params page_params{std::int64_t{status}};
  const std::string page_sql = Cat({"SELECT ", kWithLinkSelect, " FROM ", kByStatusFrom, kByStatusJoin, " WHERE ",
                                    kByStatusCond, " ORDER BY ", kNewestFirstById}) +
                               PagingClause(query.paging, page_params);
  return ReadListing<model::ArtShowRes>({page_sql, page_params}, kByStatusFindErr,
                                        {std::string(kApplyRowsTotalSql), {StoredStatus(status)}}, kByStatusCountErr,
                                        CountOrder::kBeforePage);
}

Page<model::ArtShowRes> QueryArtShowForArtwork(const ArtistShowsQuery& query) {
  const db::Params params{query.artist_uid, kShownStatus};
  const std::string from_where = Cat({" FROM ", kForArtworkFrom, kForArtworkJoin, " WHERE ", kForArtworkCond});
  db::Params page_params = params;
  const std::string page_sql = Cat({"SELECT ", kWithLinkSelect}) + from_where + PagingClause(query.paging, page_params);
  return ReadListing<model::ArtShowRes>({page_sql, page_params}, kForArtworkFindErr,
                                        {"SELECT count(*)" + from_where, params}, kForArtworkCountErr,
                                        CountOrder::kBeforePage);
}

}  // namespace artshow::dao
