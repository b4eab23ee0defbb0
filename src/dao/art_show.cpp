#include "dao/art_show.h"

#include <ctime>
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
constexpr std::string_view kNewestFirst = "a.created_at desc ";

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

// ShowStatistical
constexpr std::string_view kArtistNumSql =
    "SELECT COUNT(DISTINCT(artist_name)) FROM art_show WHERE is_show = ? AND deleted_at is null";
constexpr std::string_view kPackageNumSql = "SELECT count(*) FROM art_show WHERE is_show = ? AND deleted_at is null";
constexpr std::string_view kTotalNumSql = "SELECT count(*) FROM art_show WHERE deleted_at is null";
constexpr std::string_view kNotShowNumSql =
    "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  b.show_uid = a.show_uid "
    "WHERE a.is_show in (1,2) and a.deleted_at is null";
constexpr std::string_view kShowHisNumSql =
    "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  b.show_uid = a.show_uid "
    "WHERE a.is_show = 3 and a.deleted_at is null";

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
constexpr std::string_view kPackageNumErr = "ShowStatistical packageNum count err";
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

db::Params StatusParams(const google::protobuf::RepeatedField<std::int32_t>& statuses) {
  db::Params params;
  params.reserve(static_cast<std::size_t>(statuses.size()));
  for (std::int32_t s : statuses) params.emplace_back(std::int64_t{s});
  return params;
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

Page<model::ArtShowRes> ArtShowListWithRel(const ::ArtShow::ShowListReq& req) {
  std::vector<std::string> conditions;
  db::Params params;
  if (!req.artistname().empty()) {
    conditions.emplace_back(kArtistNameLike);
    params.emplace_back(Like(req.artistname()));
  }
  if (!req.showname().empty()) {
    conditions.emplace_back(kShowNameLike);
    params.emplace_back(Like(req.showname()));
  }
  if (!req.showseq().empty()) {
    conditions.emplace_back(kShowSeqLike);
    params.emplace_back(Like(req.showseq()));
  }
  if (!req.startshowtime().empty() && !req.endshowtime().empty()) {
    conditions.emplace_back(kShowTimeBetween);
    params.emplace_back(req.startshowtime());
    params.emplace_back(req.endshowtime());
  }
  if (req.endprice() != 0) {
    conditions.emplace_back(kPriceBetween);
    params.emplace_back(std::int64_t{req.startprice()});
    params.emplace_back(std::int64_t{req.endprice()});
  }
  if (req.endreward() != 0) {
    conditions.emplace_back(kRewardBetween);
    params.emplace_back(std::int64_t{req.startreward()});
    params.emplace_back(std::int64_t{req.endreward()});
  }
  if (!req.address().empty()) {
    conditions.emplace_back(kAddressLike);
    params.emplace_back(Like(req.address()));
  }
  if (!req.isshow().empty()) {
    conditions.push_back(Cat({kIsShowIn, db::InList(static_cast<std::size_t>(req.isshow_size()))}));
    db::AppendInList(params, StatusParams(req.isshow()));
  }
  conditions.emplace_back(kLiveA);

  const std::string from_where = Cat({kWithRelFrom, kWithRelJoin}) + Where(conditions);
  db::Params page_params = params;
  const std::string paging = PagingClause(req.page(), req.pagesize(), page_params);
  const std::string page_sql =
      Cat({"SELECT DISTINCT ", kWithRelSelect, " FROM "}) + from_where + Cat({" ORDER BY ", kNewestFirst}) + paging;
  const std::string count_sql = "SELECT count(*) FROM " + from_where;
  return PageThenCount(page_sql, page_params, kListFindErr, count_sql, params, kListCountErr);
}

Page<model::ArtShowRes> ArtShowList(const ::ArtShow::ShowListReq& req) {
  std::vector<std::string> conditions;
  db::Params params;
  if (!req.isshow().empty()) {
    conditions.push_back(Cat({kIsShowIn, db::InList(static_cast<std::size_t>(req.isshow_size()))}));
    db::AppendInList(params, StatusParams(req.isshow()));
  }
  const std::string from_where = Cat({" FROM ", kListFrom}) + Where(conditions);
  db::Params page_params = params;
  const std::string paging = PagingClause(req.page(), req.pagesize(), page_params);
  const std::string page_sql = Cat({"SELECT ", kListSelect}) + from_where + Cat({" ORDER BY ", kNewestFirst}) + paging;
  const std::string count_sql = "SELECT count(*)" + from_where;
  return PageThenCount(page_sql, page_params, kListFindErr, count_sql, params, kListCountErr);
}

Page<model::ArtShowRes> ArtShowListByApplyStatus(const ::ArtShow::ShowListReq& req) {
  const std::int32_t status = req.isshow().empty() ? kDefaultApplyStatus : req.isshow(req.isshow_size() - 1);
  const db::Params params{std::int64_t{status}};
  const std::string from_where = Cat({" FROM ", kByStatusFrom, kByStatusJoin, " WHERE ", kByStatusCond});
  db::Params page_params = params;
  const std::string page_sql =
      Cat({"SELECT ", kWithLinkSelect}) + from_where + PagingClause(req.page(), req.pagesize(), page_params);
  return CountThenPage("SELECT count(*)" + from_where, params, kByStatusCountErr, page_sql, page_params,
                       kByStatusFindErr);
}

Page<model::ArtShowRes> QueryArtShowForArtwork(const ::ArtShow::ShowListForArtworkReq& req) {
  const db::Params params{req.artistuid(), kShownStatus};
  const std::string from_where = Cat({" FROM ", kForArtworkFrom, kForArtworkJoin, " WHERE ", kForArtworkCond});
  db::Params page_params = params;
  const std::string page_sql =
      Cat({"SELECT ", kWithLinkSelect}) + from_where + PagingClause(req.page(), req.pagesize(), page_params);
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

Result<std::vector<model::ArtShowRes>> ShowRelDetail(const ::ArtShow::ShowDetailReq& req) {
  if (req.showuid().empty()) return std::vector<model::ArtShowRes>{};
  std::vector<std::string> conditions{
      Cat({kShowUidIn, db::InList(static_cast<std::size_t>(req.showuid_size())), kDetailShowUidTail})};
  db::Params params;
  db::AppendInList(params, req.showuid());
  if (!req.applyid().empty()) {
    conditions.emplace_back(kDetailApplyCond);
    params.emplace_back(req.applyid());
  }
  const std::string sql = Cat({"SELECT ", kDetailSelect, " FROM ", kDetailFrom, kAnyLinkJoin}) + Where(conditions);
  return ReadList(sql, params, kDetailFindErr);
}

Statistics ShowStatistical(std::int32_t isShow) {
  Statistics out;
  const db::Params status{std::int64_t{isShow}};
  struct Step {
    std::string_view sql;
    bool by_status;
    std::int64_t Statistics::*field;
    std::string_view err;
  };
  static constexpr Step kSteps[] = {
      {kArtistNumSql, true, &Statistics::ArtistNum, kArtistNumErr},
      {kPackageNumSql, true, &Statistics::PackageNum, kPackageNumErr},
      {kTotalNumSql, false, &Statistics::TotalNum, kTotalNumErr},
      {kNotShowNumSql, false, &Statistics::NotShowNum, kTotalNumErr},
      {kShowHisNumSql, false, &Statistics::ShowHisNum, kTotalNumErr},
  };
  // Every concurrent listing asks for the same counts: calls arriving at
  // the same moment share executions (never one that started before them).
  for (const auto& step : kSteps) {
    auto rows = db::Shared().QueryCoalesced(step.sql, step.by_status ? status : db::Params{});
    if (!rows) {
      out.status = Logged(step.err, rows.error());
      return out;
    }
    out.*step.field = CountOf(**rows);
  }
  return out;
}

}  // namespace artshow::dao
