// The package store's writes and lookups: creation with its number, updates,
// removal, and the reads of packages by UID, name or application. Each
// statement is written whole under its name, beside the function that runs it.
#include "dao/art_show.h"

#include <ctime>

#include "dao/logged.h"
#include "dao/record_mapping.h"
#include "dao/sql_text.h"
#include "dao/uuid.h"

namespace artshow::dao {
namespace {

constexpr std::string_view kSaveErr = "ArtShow err";
constexpr std::string_view kDeleteErr = "ArtShow delete   err";
constexpr std::string_view kFindErr = "ArtShow Find err";
constexpr std::string_view kApplyFindErr = "ArtShowList_apply Find err";
constexpr std::string_view kDetailFindErr = "ShowRelDetail Find err";

// UpdateArtShow: updated_at, then each column the record sets, of the live
// row of one package.
constexpr std::string_view kUpdateSetSql = "UPDATE art_show SET updated_at = ?";
constexpr std::string_view kUpdateWhereSql = " WHERE show_uid = ? AND deleted_at is null";

constexpr std::string_view kDeleteSql =
    "UPDATE art_show SET deleted_at = ? WHERE show_uid = ? AND deleted_at is null";

constexpr std::string_view kUniqueNameSql = "SELECT show_uid FROM art_show WHERE show_name = ? AND deleted_at is null";

// The packages of one application's links, every link row.
constexpr std::string_view kOfApplySql =
    "SELECT DISTINCT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, "
    "a.price, a.reward, a.create_time, a.is_show, b.address ,b.show_time FROM art_show as a  right join  show_rel "
    "as b  on  a.show_uid = b.show_uid WHERE b.apply_uid = ? ";

// QueryArtShow joins only live links (the condition belongs to the join, so
// packages without one still appear); ShowRelDetail joins every link row.
// Each is followed by the "(?,...)" list of UIDs.
//
// QueryArtShow's calls are batched (db/batcher.h): its rows come in the
// order of the two show_uid indexes, named so that a call's rows come out of
// a batch in the order of its own statement, whatever the optimizer would
// choose for lists of other lengths.
constexpr std::string_view kDetailOfLiveLinksSql =
    "SELECT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator,a.is_show, b.address ,b.show_time FROM art_show as a FORCE INDEX "
    "(idx_art_show_show_uid) left join  ( select * from show_rel FORCE INDEX (idx_show_rel_show_uid) where  "
    "deleted_at is  null )  as b on a.show_uid = b.show_uid WHERE a.show_uid in ";
constexpr std::string_view kDetailOfAnyLinkSql =
    "SELECT a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator,a.is_show, b.address ,b.show_time FROM art_show as a left join show_rel as b on "
    "a.show_uid = b.show_uid WHERE a.show_uid in ";
// After the list, ShowRelDetail's link of one application.
constexpr std::string_view kOfApplicationSql = " AND  b.apply_uid = ? ";

// The single number of a count statement.
std::int64_t CountOf(const db::Rows& rows) { return rows.Empty() ? 0 : db::ToInt64(rows.At(0, 0)); }

Result<std::vector<model::ArtShowRes>> ReadList(db::CallPool pool, const std::string& sql, const db::Params& params,
                                                std::string_view err) {
  auto rows = pool.Query(sql, params);
  if (!rows) return Logged(err, rows.error());
  return ReadAll<model::ArtShowRes>(*rows);
}

// Package numbers: every package of the artist created in a year, removed
// ones included, so a removed package's number is never handed out again.
constexpr std::string_view kCountInYearSql =
    "SELECT count(*) FROM art_show WHERE artist_uid = ? and date_format(created_at,\"%Y\") = ? ";

// A creation's two reads before it writes, in one statement: the UID of a
// live package of the name (as UniqueShowName reads it) and the count
// behind the package number.
constexpr std::string_view kCreationReadsSql =
    "SELECT (SELECT show_uid FROM art_show WHERE show_name = ? AND deleted_at is null LIMIT 1), "
    "(SELECT count(*) FROM art_show WHERE artist_uid = ? and date_format(created_at,\"%Y\") = ?)";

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

}  // namespace

// --- writes ------------------------------------------------------------------

Result<std::int64_t> CountArtistNumInShowCurrentYear(db::Handle& h, const std::string& artist_uid) {
  return NextNumberInYear(h, artist_uid, LocalYear());
}

namespace {

// Gives the record its new UID and its number n of `year`, then inserts it.
Status InsertNumbered(db::Tx& tx, model::ArtShow& record, int year, std::int64_t n) {
  auto uid = NewUUID();
  if (!uid) return Fail(uid.error());
  record.ShowUID = std::move(*uid);
  record.ShowSeq = PackageNumber(record.ShowSeq, year, n);
  auto inserted = InsertRecord(tx, record);
  if (!inserted) return Logged(kSaveErr, inserted.error());
  return Ok();
}

}  // namespace

Status SaveArtShow(db::Tx& tx, model::ArtShow& record) {
  // One reading of the clock for both the count and the number.
  const int year = LocalYear();
  auto n = NextNumberInYear(tx, record.ArtistUID, year);
  if (!n) return Logged(kSaveErr, n.error());
  return InsertNumbered(tx, record, year, *n);
}

Result<bool> SaveArtShowUnderFreeName(db::Tx& tx, model::ArtShow& record) {
  const int year = LocalYear();
  auto rows = tx.Query(kCreationReadsSql, {record.ShowName, record.ArtistUID, std::to_string(year)});
  if (!rows) return Logged(kFindErr, rows.error());
  if (!rows->Empty() && !db::ToText(rows->At(0, 0)).empty()) return false;
  const std::int64_t count = rows->Empty() ? 0 : db::ToInt64(rows->At(0, 1));
  if (auto saved = InsertNumbered(tx, record, year, count + 1); !saved) return Fail(saved.error());
  return true;
}

Status UpdateArtShow(db::Handle& h, const model::ArtShow& record) {
  std::string sql(kUpdateSetSql);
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
  sql += kUpdateWhereSql;
  params.emplace_back(record.ShowUID);

  auto r = h.Exec(sql, params);
  if (!r) return Logged(kSaveErr, r.error());
  return Ok();
}

Status DelArtShow(db::Handle& h, const std::string& show_uid) {
  auto r = h.Exec(kDeleteSql, {db::Now(), show_uid});
  if (!r) return Logged(kDeleteErr, r.error());
  return Ok();
}

// --- reads -------------------------------------------------------------------

Result<model::ArtShowRes> UniqueShowName(db::Handle& handle, const std::string& name) {
  auto rows = handle.Query(kUniqueNameSql, {name});
  if (!rows) return Logged(kFindErr, rows.error());
  model::ArtShowRes out;
  out.ShowUID = ReadFirst<model::ArtShowRes>(*rows).ShowUID;
  return out;
}

Result<std::vector<model::ArtShowRes>> ArtShowListOfApply(db::CallPool pool, const std::string& apply_uid) {
  return ReadList(pool, std::string(kOfApplySql), {apply_uid}, kApplyFindErr);
}

std::string QueryArtShowStatement(std::size_t uid_count) {
  return std::string(kDetailOfLiveLinksSql) + db::InList(uid_count);
}

// The status of packages is the read callers make most: concurrent ones
// share a statement (db/batcher.h).
const std::string kStatusOfOneSql = QueryArtShowStatement(1);
const db::BatchedRead kStatusOfPackages{kStatusOfOneSql, &QueryArtShowStatement, "show_uid"};

Result<std::vector<model::ArtShowRes>> QueryArtShow(db::CallPool pool, const std::vector<std::string>& show_uids) {
  if (show_uids.empty()) return std::vector<model::ArtShowRes>{};
  auto rows = pool.QueryBatched(kStatusOfPackages, show_uids);
  if (!rows) return Logged(kFindErr, rows.error());
  return ReadAll<model::ArtShowRes>(*rows);
}

Result<std::vector<model::ArtShowRes>> ShowRelDetail(db::CallPool pool, const ShowRelDetailQuery& query) {
  if (query.show_uids.empty()) return std::vector<model::ArtShowRes>{};
  std::string sql = Cat({kDetailOfAnyLinkSql, db::InList(query.show_uids.size()), " "});
  db::Params params;
  db::AppendInList(params, query.show_uids);
  if (!query.apply_id.empty()) {
    sql += kOfApplicationSql;
    params.emplace_back(query.apply_id);
  }
  return ReadList(pool, sql, params, kDetailFindErr);
}

}  // namespace artshow::dao
