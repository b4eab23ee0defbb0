/*
 * Builds and runs the SQL that inserts, updates, reads and soft-deletes rows of `artwork_price`.
 * Writes and the lookup by uid go through the caller's handle, the other reads through the call
 * pool. Conditions are bound as parameters and joined to a live-row test, so a soft-deleted row is
 * neither read nor changed. Failed statements are logged with a fixed message and returned to the
 * caller.
 */
#include "dao/artwork_price.h"

#include <algorithm>

#include "common/log.h"
#include "dao/live_rows.h"
#include "dao/logged.h"
#include "dao/record_mapping.h"
#include "dao/uuid.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::dao {
namespace {

using model::ArtworkPrice;

// Starts with " AND ", so it can only follow an existing condition.
const std::string kLive = " AND " + LiveQuoted("artwork_price");

// The data columns that a caller's column map may name.
bool IsDataColumn(std::string_view column) {
  // The mapping lists the common columns too, so they must be ruled out before the search.
  // artwork_price_uid passes here and is left out later, when the SET list is built.
  if (IsCommonColumn(column)) return false;
  const auto fields = Mapping<ArtworkPrice>::Fields();
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.column == column; });
}

// Drops the row count, so a write that matches no live row still succeeds.
Status Done(const Result<db::ExecResult>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// SELECT * of the live rows matching one bound condition.
std::string SelectWhereStatement(std::string_view condition) {
  std::string sql = "SELECT * FROM `artwork_price` WHERE ";
  sql += condition;
  sql += kLive;
  return sql;
}

Result<db::Rows> SelectWhere(db::Handle& handle, std::string_view condition, const std::string& value) {
  return handle.Query(SelectWhereStatement(condition), {value});
}

constexpr std::string_view kByShow = "show_uid = ? ";
constexpr const char* kListErr = "Artwork list err";

}  // namespace

Status SaveArtworkPrice(db::Handle& handle, ArtworkPrice& record) {
  auto uid = NewUUID();
  if (!uid) return Fail(uid.error());
  record.ArtworkPriceUID = std::move(*uid);
  return Logged("Artwork price save err", Done(InsertRecord(handle, record)));
}

// A failed UUID returns before anything is inserted. InsertRecords then writes in chunks, 70
// records as 64, 4 and 2, and stops at the first chunk that fails.
Status SaveArtworkPrices(db::Handle& handle, std::span<ArtworkPrice> records) {
  for (ArtworkPrice& record : records) {
    auto uid = NewUUID();
    if (!uid) return Fail(uid.error());
    record.ArtworkPriceUID = std::move(*uid);
  }
  return Logged("Artwork price save err", InsertRecords(handle, records));
}

Status UpdateArtworkPrice(db::Handle& handle, const ArtworkPrice& record) {
  // Zero and empty fields are skipped, so this cannot clear a column; UpdateArtworkInfoWithMap
  // can. A record with no other values still gets a new updated_at.
  const Statement update = UpdateNonZeroColumns(record, "artwork_price_uid", record.ArtworkPriceUID);
  return Logged("Artwork price save err", Done(handle.Exec(update.sql, update.params)));
}

namespace {

// The artworks of one package: concurrent reads of them share a statement
// (db/batcher.h).
std::string ByShowsStatement(std::size_t n) { return SelectWhereStatement("show_uid in " + db::InList(n) + " "); }
// Built during static initialisation from kLive, so it must stay below kLive in this file.
const std::string kByShowSql = SelectWhereStatement(kByShow);
const db::BatchedRead kArtworksOfOne{kByShowSql, &ByShowsStatement, "show_uid"};

}  // namespace

Result<std::vector<ArtworkPrice>> ArtworkPriceList(db::CallPool pool, const std::string& show_uid) {
  auto rows = pool.QueryBatched(kArtworksOfOne, show_uid);
  if (!rows) {
    log::Error(kListErr, rows.error());
    return Fail(rows.error());
  }
  return ReadAll<ArtworkPrice>(*rows);
}

Result<ArtworkPrice> QueryArtworkPriceByArtworkUid(db::CallPool pool, const std::string& artwork_uid) {
  // There is no ORDER BY, so if several live rows share the artwork, the database decides which
  // comes first.
  auto rows = SelectWhere(pool, "artwork_uid = ? ", artwork_uid);
  if (!rows) {
    log::Error("Artwork price  artwork_id query err", rows.error());
    return Fail(rows.error());
  }
  return ReadFirst<ArtworkPrice>(*rows);
}

Result<ArtworkPrice> QueryArtworkPriceByUid(db::Handle& handle, const std::string& artwork_price_uid) {
  auto rows = SelectWhere(handle, "artwork_price_uid = ? ", artwork_price_uid);
  if (!rows) {
    log::Error("Artwork price  id  query err", rows.error());
    return Fail(rows.error());
  }
  return ReadFirst<ArtworkPrice>(*rows);
}

Status DelArtworkPrice(db::Handle& handle, const std::vector<std::string>& uids) {
  if (uids.empty()) return Ok();  // "(NULL)" would match nothing anyway
  std::string sql = "UPDATE `artwork_price` SET `deleted_at`=? WHERE artwork_price_uid in " + db::InList(uids.size());
  // Rows already deleted keep their first deleted_at.
  sql += kLive;
  // The time is bound first because its mark, in SET, precedes those of the uid list.
  db::Params params{db::Now()};
  db::AppendInList(params, uids);
  return Logged("Artwork delete  err", Done(handle.Exec(sql, params)));
}

Status DelArtworkPriceByShowUid(db::Handle& handle, const std::string& show_uid) {
  std::string sql = "UPDATE `artwork_price` SET `deleted_at`=? WHERE show_uid = ? ";
  sql += kLive;
  return Logged("Artwork delete  err", Done(handle.Exec(sql, {db::Now(), show_uid})));
}

Status UpdateArtworkInfoWithMap(db::Handle& handle, const std::vector<std::pair<std::string, std::string>>& values,
                                const std::string& show_uid, const std::string& artwork_price_uid) {
  constexpr const char* kMessage = "Artwork price update  err";
  // The artwork uid wins when both are given; a show_uid entry is then written to that row like
  // other columns.
  const bool by_artwork = !artwork_price_uid.empty();
  if (!by_artwork && show_uid.empty()) return Ok();

  // The names become identifiers in the statement, so each must be one of
  // the table's data columns, and each may be set only once.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& column = values[i].first;
    if (!IsDataColumn(column)) {
      // Wrapped in Status to select that overload of Logged, as a bare Fail could also convert to
      // a Result.
      return Logged(kMessage, Status(Fail("artwork_price has no writable column \"" + column + "\"")));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (values[j].first == column) {
        return Logged(kMessage, Status(Fail("column \"" + column + "\" is given twice")));
      }
    }
  }

  std::string sql = "UPDATE `artwork_price` SET ";
  db::Params params;
  params.reserve(values.size() + 2);
  for (const auto& [column, value] : values) {
    // Skipped entries have still passed the name and duplicate checks above.
    if (column == "artwork_price_uid" || (!by_artwork && column == "show_uid")) continue;
    sql += '`';
    sql += column;
    sql += "`=?,";
    params.emplace_back(value);
  }
  // Closes the list after the trailing comma: one price entry gives "`price`=?,`updated_at`=?".
  // With no entries left, only updated_at is set.
  sql += "`updated_at`=? WHERE ";
  sql += by_artwork ? "artwork_price_uid = ? and " : "show_uid = ? and ";
  sql += LivePlain();
  sql += ' ';
  params.emplace_back(db::Now());
  params.emplace_back(by_artwork ? artwork_price_uid : show_uid);
  return Logged(kMessage, Done(handle.Exec(sql, params)));
}

}  // namespace artshow::dao
