#include "dao/art_show.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <variant>
#include <string_view>

#include "common/log.h"
#include "dao/async_reads.h"
#include "dao/record_mapping.h"
#include "dao/uuid.h"

namespace artshow::dao {
namespace {

// --- statements --------------------------------------------------------------
// Fragments are kept exactly as the statements have always been written,
// spaces included; conditions are joined by " AND " in the order listed.

// Package numbers: every package of the artist created in a year, removed
// ones included, so a removed package's number is never handed out again.
constexpr std::string_view kCountInYearSql =
    "SELECT count(*) FROM art_show WHERE artist_uid = ? and date_format(created_at,\"%Y\") = ? ";

constexpr std::string_view kLive = "deleted_at is null";
constexpr std::string_view kLiveA = "a.deleted_at is null";
constexpr std::string_view kByShowUid = "show_uid = ?";

constexpr std::string_view kUpdateHead = "UPDATE art_show SET updated_at = ?";
constexpr std::string_view kDeleteHead = "UPDATE art_show SET deleted_at = ?";

constexpr std::string_view kUniqueNameSql = "SELECT show_uid FROM art_show WHERE show_name = ? AND deleted_at is null";

// ArtShowListWithRel
constexpr std::string_view kWithRelSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.reward ,a.create_time, a.operator, a.is_show,  case     when c.deleted_at is null then  c.address   "
    "else ''    end as address,    case    when c.deleted_at is null then  c.show_time     else ''   end as "
    "show_time, a.created_at";
constexpr std::string_view kWithRelFrom = "art_show as a ";
constexpr std::string_view kWithRelJoin =
    "left join  ( select * from show_rel where  deleted_at is  null )  as c on a.show_uid = c.show_uid ";
constexpr std::string_view kArtistNameLike = " a.artist_name like ? ";
constexpr std::string_view kShowNameLike = " a.show_name like ? ";
constexpr std::string_view kShowSeqLike = " a.show_seq like ? ";
constexpr std::string_view kShowTimeBetween = "c.show_time between  ? and ?";
constexpr std::string_view kPriceBetween = " a.price between  ? and ?";
constexpr std::string_view kRewardBetween = " a.reward between  ? and ?";
constexpr std::string_view kAddressLike = " c.address like ?";
constexpr std::string_view kIsShowIn = " a.is_show in ";  // followed by the "(?,...)" list

// ArtShowList
constexpr std::string_view kListSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator, a.is_show, a.created_at";
constexpr std::string_view kListFrom = "art_show as a";

// ArtShowListByApplyStatus and QueryArtShowForArtwork
constexpr std::string_view kWithLinkSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.is_show, b.address ,b.show_time";
constexpr std::string_view kByStatusFrom = "art_show as a";
constexpr std::string_view kByStatusJoin = " left join  show_rel as b on b.show_uid = a.show_uid";
constexpr std::string_view kByStatusCond = "a.is_show = ?";
constexpr std::string_view kForArtworkFrom = "art_show as a ";
constexpr std::string_view kForArtworkJoin = "left join  show_rel as b on a.show_uid = b.show_uid";
constexpr std::string_view kForArtworkCond = "a.artist_uid = ? and a.is_show = ?";
constexpr std::int64_t kShownStatus = 3;
constexpr std::int32_t kDefaultApplyStatus = 2;

// ArtShowList_apply
constexpr std::string_view kApplySelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.reward, a.create_time, a.is_show, b.address ,b.show_time";
constexpr std::string_view kApplyFrom = "art_show as a ";
constexpr std::string_view kApplyJoin = " right join  show_rel as b  on  a.show_uid = b.show_uid";
constexpr std::string_view kApplyCond = "b.apply_uid = ? ";

// QueryArtShow and ShowRelDetail. QueryArtShow joins only live links (the
// condition belongs to the join, so packages without one still appear);
// ShowRelDetail joins every link row.
constexpr std::string_view kDetailSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator,a.is_show, b.address ,b.show_time";
constexpr std::string_view kDetailFrom = "art_show as a ";
constexpr std::string_view kLiveLinkJoin =
    "left join  ( select * from show_rel where  deleted_at is  null )  as b on a.show_uid = b.show_uid";
constexpr std::string_view kAnyLinkJoin = "left join show_rel as b on a.show_uid = b.show_uid";
constexpr std::string_view kShowUidIn = "a.show_uid in ";  // followed by the "(?,...)" list
constexpr std::string_view kDetailShowUidTail = " ";
constexpr std::string_view kDetailApplyCond = " b.apply_uid = ? ";

// The counters and unfiltered totals come from the summary tables that the
// schema's triggers keep (db/schema.sql); each sums a few rows per status,
// whatever the size of the table. They answer exactly what the counting
// statements over the rows would:
//   ArtistNum   COUNT(DISTINCT(artist_name)) of live rows in the status
//   PackageNum  count(*) of live rows in the status
//   TotalNum    count(*) of live rows
//   NotShowNum  COUNT(DISTINCT(a.artist_uid)) of live rows in status 1 or 2
//               joined to artwork_price (ShowHisNum: status 3)
// A status that no stored is_show can equal is bound as NULL (no row).
constexpr std::string_view kStatusCountsSql =
    "SELECT IFNULL(SUM(IF(status = ?, artist_names, 0)), 0), IFNULL(SUM(IF(status = ?, live, 0)), 0), "
    "IFNULL(SUM(live), 0) FROM art_show_summary";
constexpr std::string_view kPricedArtistsSql =
    "SELECT IFNULL(SUM(IF(status_group = 1, artists, 0)), 0), IFNULL(SUM(IF(status_group = 3, artists, 0)), 0) "
    "FROM art_show_priced_summary";
// Totals: ShowList's count(*) of rows (removed ones included), ShowListWithRel's
// count(*) of live rows joined to their live links, ShowListWithApply's
// count(*) of rows joined to every link row; each optionally per status.
constexpr std::string_view kPackagesTotal = "SELECT IFNULL(SUM(packages), 0) FROM art_show_summary";
constexpr std::string_view kRelRowsTotal = "SELECT IFNULL(SUM(rel_rows), 0) FROM art_show_summary";
constexpr std::string_view kApplyRowsTotalSql =
    "SELECT IFNULL(SUM(apply_rows), 0) FROM art_show_summary WHERE status = ?";
constexpr std::string_view kSummaryStatusIn = " WHERE status in ";  // followed by the "(?,...)" list

// Pages, newest first. Rows of equal created_at come newest id first, so
// that consecutive pages of an unchanged table neither lose nor repeat a row.
// ShowListWithApply's pages, which name no order, take the same one: without
// it the database may read page 1 by an index and page 2 by a scan, in
// different orders.
constexpr std::string_view kNewestFirstById = "a.created_at desc , a.id desc";
// ShowListWithRel's DISTINCT rows have no id: after created_at they are
// ordered by every column they have, which orders any two distinct rows.
constexpr std::string_view kWithRelOrder =
    "a.created_at desc , a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, "
    "a.ruler, a.price, a.reward, a.create_time, a.operator, a.is_show, address, show_time";
constexpr std::string_view kCreatedAtFrom = " AND a.created_at >= ?";

// --- log messages ------------------------------------------------------------
constexpr std::string_view kSaveErr = "ArtShow err";
constexpr std::string_view kDeleteErr = "ArtShow delete   err";
constexpr std::string_view kFindErr = "ArtShow Find err";
constexpr std::string_view kListFindErr = "ArtShowList Find err";
constexpr std::string_view kListCountErr = "ArtShowList Count err";
constexpr std::string_view kByStatusCountErr = "ArtShowListByApplyStatus Count err";
constexpr std::string_view kByStatusFindErr = "ArtShowListByApplyStatus Find err";
constexpr std::string_view kForArtworkCountErr = "QueryArtShowForArtwork count err";
constexpr std::string_view kForArtworkFindErr = "QueryArtShowForArtwork  err";
constexpr std::string_view kApplyFindErr = "ArtShowList_apply Find err";
constexpr std::string_view kDetailFindErr = "ShowRelDetail Find err";
constexpr std::string_view kArtistNumErr = "ShowStatistical artistNum  count err";
constexpr std::string_view kTotalNumErr = "ShowStatistical totalNum count err";

// --- helpers -----------------------------------------------------------------

std::unexpected<Error> Logged(std::string_view message, const Error& error) {
  log::Error(message, error);
  return Fail(error);
}

// A WHERE clause of the conditions joined by AND; empty without conditions.
std::string Where(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    out += out.empty() ? " WHERE " : " AND ";
    out += c;
  }
  return out;
}

std::string Like(const std::string& value) { return "%" + value + "%"; }

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The single number of a count statement.
std::int64_t CountOf(const db::Rows& rows) { return rows.Empty() ? 0 : db::ToInt64(rows.At(0, 0)); }

int LocalYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

// The count behind the package number, for the given local year.
Result<std::int64_t> NextNumberInYear(db::Handle& h, const std::string& artist_uid, int year) {
  auto rows = h.Query(kCountInYearSql, {artist_uid, std::to_string(year)});
  if (!rows) return Fail(rows.error());
  return CountOf(*rows) + 1;
}

// "T" becomes "AS" everywhere, then the two-digit year, then n padded to at
// least three digits.
std::string PackageNumber(const std::string& incoming, int year, std::int64_t n) {
  std::string out;
  out.reserve(incoming.size() + 8);
  for (char ch : incoming) {
    if (ch == 'T') {
      out += "AS";
    } else {
      out += ch;
    }
  }
  const int yy = ((year % 100) + 100) % 100;
  out += static_cast<char>('0' + yy / 10);
  out += static_cast<char>('0' + yy % 10);
  if (n < 10) {
    out += "00";
  } else if (n <= 99) {
    out += "0";
  }
  out += std::to_string(n);
  return out;
}

// A status as a stored is_show can equal it: is_show is a TINYINT, so any
// other value is bound as NULL, which equals no row (the summaries keep rows
// without a status under a value outside that range).
db::Value StoredStatus(std::int64_t status) {
  if (status < -128 || status > 127) return db::Null{};
  return status;
}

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
Result<std::optional<db::Value>> NewestCreatedAt(const db::Params& statuses, bool live, std::int64_t n) {
  const std::string_view live_cond = live ? " AND a.deleted_at is null" : "";
  std::string sql;
  db::Params params;
  if (statuses.size() <= 1) {
    sql = "SELECT a.created_at FROM art_show as a WHERE ";
    if (statuses.empty()) {
      sql += live ? "a.deleted_at is null" : "1";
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
  auto rows = db::Shared().QueryCoalesced(sql, params);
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

// Listing read after read: page first, total second. Both are reads that
// concurrent calls with the same request share (db::Pool::QueryCoalesced):
// the totals ignore the page, and most calls ask for the first pages.
Page<model::ArtShowRes> PageThenCount(const std::string& page_sql, const db::Params& page_params,
                                      std::string_view page_err, const std::string& count_sql,
                                      const db::Params& count_params, std::string_view count_err) {
  Page<model::ArtShowRes> out;
  auto rows = db::Shared().QueryCoalesced(page_sql, page_params);
  if (!rows) {
    out.status = Logged(page_err, rows.error());
    return out;
  }
  out.list = ReadAll<model::ArtShowRes>(**rows);
  auto count = db::Shared().QueryCoalesced(count_sql, count_params);
  if (!count) {
    out.status = Logged(count_err, count.error());
    return out;
  }
  out.total = CountOf(**count);
  return out;
}

// Listing read total first; the page is read only when the count succeeded.
// Shared between concurrent calls as in PageThenCount.
Page<model::ArtShowRes> CountThenPage(const std::string& count_sql, const db::Params& count_params,
                                      std::string_view count_err, const std::string& page_sql,
                                      const db::Params& page_params, std::string_view page_err) {
  Page<model::ArtShowRes> out;
  auto count = db::Shared().QueryCoalesced(count_sql, count_params);
  if (!count) {
    out.status = Logged(count_err, count.error());
    return out;
  }
  out.total = CountOf(**count);
  auto rows = db::Shared().QueryCoalesced(page_sql, page_params);
  if (!rows) {
    out.status = Logged(page_err, rows.error());
    return out;
  }
  out.list = ReadAll<model::ArtShowRes>(**rows);
  return out;
}

Result<std::vector<model::ArtShowRes>> ReadList(const std::string& sql, const db::Params& params,
                                                std::string_view err) {
  auto rows = db::Shared().Query(sql, params);
  if (!rows) return Logged(err, rows.error());
  return ReadAll<model::ArtShowRes>(*rows);
}

}  // namespace

// --- writes ------------------------------------------------------------------

std::int64_t countArtistNumInShowCurrentYear(db::Handle& h, const std::string& artistUID) {
  auto n = NextNumberInYear(h, artistUID, LocalYear());
  return n ? *n : -1;
}

Status SaveArtShow(db::Tx& tx, model::ArtShow& record) {
  auto uid = NewUUID();
  if (!uid) return Fail(uid.error());
  record.ShowUID = std::move(*uid);

  // One reading of the clock for both the count and the number.
  const int year = LocalYear();
  auto n = NextNumberInYear(tx, record.ArtistUID, year);
  if (!n) return Logged(kSaveErr, n.error());
  record.ShowSeq = PackageNumber(record.ShowSeq, year, *n);

  auto inserted = InsertRecord(tx, record);
  if (!inserted) return Logged(kSaveErr, inserted.error());
  return Ok();
}

Status UpdateArtShow(db::Handle& h, const model::ArtShow& record) {
  std::string sql(kUpdateHead);
  db::Params params{db::Now()};
  auto text = [&](std::string_view column, const std::string& value) {
    if (value.empty()) return;
    sql += Cat({", ", column, " = ?"});
    params.emplace_back(value);
  };
  auto number = [&](std::string_view column, std::int64_t value) {
    if (value == 0) return;
    sql += Cat({", ", column, " = ?"});
    params.emplace_back(value);
  };
  // show_uid and operator are never written through a record update.
  text("show_seq", record.ShowSeq);
  text("show_name", record.ShowName);
  text("artist_name", record.ArtistName);
  text("artist_uid", record.ArtistUID);
  number("artwork_num", record.ArtworkNum);
  number("ruler", record.Ruler);
  number("price", record.Price);
  number("reward", record.Reward);
  text("create_time", record.CreateTime);
  number("is_show", record.IsShow);
  sql += Where({std::string(kByShowUid), std::string(kLive)});
  params.emplace_back(record.ShowUID);

  auto r = h.Exec(sql, params);
  if (!r) return Logged(kSaveErr, r.error());
  return Ok();
}

Status DelArtShow(db::Handle& h, const std::string& showUID) {
  static const std::string sql = std::string(kDeleteHead) + Where({std::string(kByShowUid), std::string(kLive)});
  auto r = h.Exec(sql, {db::Now(), showUID});
  if (!r) return Logged(kDeleteErr, r.error());
  return Ok();
}

// --- reads -------------------------------------------------------------------

Result<model::ArtShowRes> UniqueShowName(const std::string& name) {
  auto rows = db::Shared().Query(kUniqueNameSql, {name});
  if (!rows) return Logged(kFindErr, rows.error());
  model::ArtShowRes out;
  out.ShowUID = ReadFirst<model::ArtShowRes>(*rows).ShowUID;
  return out;
}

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
    return PageThenCount(page.sql, page.params, kListFindErr, count_sql, params, kListCountErr);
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
      PageThenCount(page.sql, page.params, kListFindErr, total.sql, total.params, kListCountErr);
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
  return PageThenCount(page_sql, page_params, kListFindErr, total.sql, total.params, kListCountErr);
}

Page<model::ArtShowRes> ArtShowListByApplyStatus(const ShowListQuery& query) {
  const std::int32_t status = query.statuses.empty() ? kDefaultApplyStatus : query.statuses.back();
  db::Params page_params{std::int64_t{status}};
  const std::string page_sql = Cat({"SELECT ", kWithLinkSelect, " FROM ", kByStatusFrom, kByStatusJoin, " WHERE ",
                                    kByStatusCond, " ORDER BY ", kNewestFirstById}) +
                               PagingClause(query.paging, page_params);
  return CountThenPage(std::string(kApplyRowsTotalSql), {StoredStatus(status)}, kByStatusCountErr, page_sql,
                       page_params, kByStatusFindErr);
}

Page<model::ArtShowRes> QueryArtShowForArtwork(const ArtistShowsQuery& query) {
  const db::Params params{query.artist_uid, kShownStatus};
  const std::string from_where = Cat({" FROM ", kForArtworkFrom, kForArtworkJoin, " WHERE ", kForArtworkCond});
  db::Params page_params = params;
  const std::string page_sql =
      Cat({"SELECT ", kWithLinkSelect}) + from_where + PagingClause(query.paging, page_params);
  return CountThenPage("SELECT count(*)" + from_where, params, kForArtworkCountErr, page_sql, page_params,
                       kForArtworkFindErr);
}

Result<std::vector<model::ArtShowRes>> ArtShowList_apply(const std::string& applyUID) {
  static const std::string sql =
      Cat({"SELECT DISTINCT ", kApplySelect, " FROM ", kApplyFrom, kApplyJoin, " WHERE ", kApplyCond});
  return ReadList(sql, {applyUID}, kApplyFindErr);
}

std::string QueryArtShowStatement(std::size_t uid_count) {
  return Cat({"SELECT ", kDetailSelect, " FROM ", kDetailFrom, kLiveLinkJoin, " WHERE ", kShowUidIn}) +
         db::InList(uid_count);
}

Result<std::vector<model::ArtShowRes>> QueryArtShow(const std::vector<std::string>& showUIDs) {
  if (showUIDs.empty()) return std::vector<model::ArtShowRes>{};
  db::Params params;
  db::AppendInList(params, showUIDs);
  return ReadList(QueryArtShowStatement(showUIDs.size()), params, kFindErr);
}

boost::asio::awaitable<Result<std::vector<model::ArtShowRes>>> QueryArtShow(db::AsyncPool& pool,
                                                                            const std::vector<std::string>& showUIDs) {
  if (showUIDs.empty()) co_return std::vector<model::ArtShowRes>{};
  db::Params params;
  db::AppendInList(params, showUIDs);
  auto rows = co_await pool.Query(QueryArtShowStatement(showUIDs.size()), params);
  if (!rows) co_return Logged(kFindErr, rows.error());
  co_return ReadAll<model::ArtShowRes>(*rows);
}

Result<std::vector<model::ArtShowRes>> ShowRelDetail(const ShowRelDetailQuery& query) {
  if (query.show_uids.empty()) return std::vector<model::ArtShowRes>{};
  std::vector<std::string> conditions{
      Cat({kShowUidIn, db::InList(query.show_uids.size()), kDetailShowUidTail})};
  db::Params params;
  db::AppendInList(params, query.show_uids);
  if (!query.apply_id.empty()) {
    conditions.emplace_back(kDetailApplyCond);
    params.emplace_back(query.apply_id);
  }
  const std::string sql = Cat({"SELECT ", kDetailSelect, " FROM ", kDetailFrom, kAnyLinkJoin}) + Where(conditions);
  return ReadList(sql, params, kDetailFindErr);
}

Statistics ShowStatistical(std::int32_t isShow) {
  Statistics out;
  const db::Value status = StoredStatus(isShow);
  // Every concurrent listing asks for the same counts: calls arriving at
  // the same moment share executions (never one that started before them).
  auto counts = db::Shared().QueryCoalesced(kStatusCountsSql, {status, status});
  if (!counts) {
    out.status = Logged(kArtistNumErr, counts.error());
    return out;
  }
  if (!(*counts)->Empty()) {
    out.ArtistNum = db::ToInt64((*counts)->At(0, 0));
    out.PackageNum = db::ToInt64((*counts)->At(0, 1));
    out.TotalNum = db::ToInt64((*counts)->At(0, 2));
  }
  auto priced = db::Shared().QueryCoalesced(kPricedArtistsSql, {});
  if (!priced) {
    out.status = Logged(kTotalNumErr, priced.error());
    return out;
  }
  if (!(*priced)->Empty()) {
    out.NotShowNum = db::ToInt64((*priced)->At(0, 0));
    out.ShowHisNum = db::ToInt64((*priced)->At(0, 1));
  }
  return out;
}

}  // namespace artshow::dao
