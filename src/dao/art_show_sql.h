#pragma once
// The statements of the package store and the helpers its three sources
// share (art_show.cpp: writes and lookups, art_show_listings.cpp: the
// listings, art_show_counters.cpp: the counters).
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dao/logged.h"
#include "dao/paging.h"
#include "dao/record_mapping.h"
#include "db/pool.h"
#include "model/art_show.h"

namespace artshow::dao::art_show_sql {

// --- statements --------------------------------------------------------------
// Fragments are kept exactly as the statements have always been written,
// spaces included; conditions are joined by " AND " in the order listed.

inline constexpr std::string_view kLive = "deleted_at is null";
inline constexpr std::string_view kLiveA = "a.deleted_at is null";
inline constexpr std::string_view kByShowUid = "show_uid = ?";

inline constexpr std::string_view kUpdateHead = "UPDATE art_show SET updated_at = ?";
inline constexpr std::string_view kDeleteHead = "UPDATE art_show SET deleted_at = ?";

inline constexpr std::string_view kUniqueNameSql =
    "SELECT show_uid FROM art_show WHERE show_name = ? AND deleted_at is null";

// ArtShowListWithRel
inline constexpr std::string_view kWithRelSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.reward ,a.create_time, a.operator, a.is_show,  case     when c.deleted_at is null then  c.address   "
    "else ''    end as address,    case    when c.deleted_at is null then  c.show_time     else ''   end as "
    "show_time, a.created_at";
inline constexpr std::string_view kWithRelFrom = "art_show as a ";
inline constexpr std::string_view kWithRelJoin =
    "left join  ( select * from show_rel where  deleted_at is  null )  as c on a.show_uid = c.show_uid ";
inline constexpr std::string_view kArtistNameLike = " a.artist_name like ? ";
inline constexpr std::string_view kShowNameLike = " a.show_name like ? ";
inline constexpr std::string_view kShowSeqLike = " a.show_seq like ? ";
inline constexpr std::string_view kShowTimeBetween = "c.show_time between  ? and ?";
inline constexpr std::string_view kPriceBetween = " a.price between  ? and ?";
inline constexpr std::string_view kRewardBetween = " a.reward between  ? and ?";
inline constexpr std::string_view kAddressLike = " c.address like ?";
inline constexpr std::string_view kIsShowIn = " a.is_show in ";  // followed by the "(?,...)" list

// ArtShowList
inline constexpr std::string_view kListSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator, a.is_show, a.created_at";
inline constexpr std::string_view kListFrom = "art_show as a";

// ArtShowListByApplyStatus and QueryArtShowForArtwork
inline constexpr std::string_view kWithLinkSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.is_show, b.address ,b.show_time";
inline constexpr std::string_view kByStatusFrom = "art_show as a";
inline constexpr std::string_view kByStatusJoin = " left join  show_rel as b on b.show_uid = a.show_uid";
inline constexpr std::string_view kByStatusCond = "a.is_show = ?";
inline constexpr std::string_view kForArtworkFrom = "art_show as a ";
inline constexpr std::string_view kForArtworkJoin = "left join  show_rel as b on a.show_uid = b.show_uid";
inline constexpr std::string_view kForArtworkCond = "a.artist_uid = ? and a.is_show = ?";
inline constexpr std::int64_t kShownStatus = 3;
inline constexpr std::int32_t kDefaultApplyStatus = 2;

// ArtShowListOfApply
inline constexpr std::string_view kApplySelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.reward, a.create_time, a.is_show, b.address ,b.show_time";
inline constexpr std::string_view kApplyFrom = "art_show as a ";
inline constexpr std::string_view kApplyJoin = " right join  show_rel as b  on  a.show_uid = b.show_uid";
inline constexpr std::string_view kApplyCond = "b.apply_uid = ? ";

// QueryArtShow and ShowRelDetail. QueryArtShow joins only live links (the
// condition belongs to the join, so packages without one still appear);
// ShowRelDetail joins every link row.
inline constexpr std::string_view kDetailSelect =
    "a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, a.ruler, a.price, "
    "a.create_time, a.operator,a.is_show, b.address ,b.show_time";
inline constexpr std::string_view kDetailFrom = "art_show as a ";
inline constexpr std::string_view kLiveLinkJoin =
    "left join  ( select * from show_rel where  deleted_at is  null )  as b on a.show_uid = b.show_uid";
inline constexpr std::string_view kAnyLinkJoin = "left join show_rel as b on a.show_uid = b.show_uid";
inline constexpr std::string_view kShowUidIn = "a.show_uid in ";  // followed by the "(?,...)" list
inline constexpr std::string_view kDetailShowUidTail = " ";
inline constexpr std::string_view kDetailApplyCond = " b.apply_uid = ? ";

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
inline constexpr std::string_view kStatusCountsSql =
    "SELECT IFNULL(SUM(IF(status = ?, artist_names, 0)), 0), IFNULL(SUM(IF(status = ?, live, 0)), 0), "
    "IFNULL(SUM(live), 0) FROM art_show_summary";
inline constexpr std::string_view kPricedArtistsSql =
    "SELECT IFNULL(SUM(IF(status_group = 1, artists, 0)), 0), IFNULL(SUM(IF(status_group = 3, artists, 0)), 0) "
    "FROM art_show_priced_summary";
// Totals: ShowList's count(*) of rows (removed ones included), ShowListWithRel's
// count(*) of live rows joined to their live links, ShowListWithApply's
// count(*) of rows joined to every link row; each optionally per status.
inline constexpr std::string_view kPackagesTotal = "SELECT IFNULL(SUM(packages), 0) FROM art_show_summary";
inline constexpr std::string_view kRelRowsTotal = "SELECT IFNULL(SUM(rel_rows), 0) FROM art_show_summary";
inline constexpr std::string_view kApplyRowsTotalSql =
    "SELECT IFNULL(SUM(apply_rows), 0) FROM art_show_summary WHERE status = ?";
inline constexpr std::string_view kSummaryStatusIn = " WHERE status in ";  // followed by the "(?,...)" list

// Pages, newest first. Rows of equal created_at come newest id first, so
// that consecutive pages of an unchanged table neither lose nor repeat a row.
// ShowListWithApply's pages, which name no order, take the same one: without
// it the database may read page 1 by an index and page 2 by a scan, in
// different orders.
inline constexpr std::string_view kNewestFirstById = "a.created_at desc , a.id desc";
// ShowListWithRel's DISTINCT rows have no id: after created_at they are
// ordered by every column they have, which orders any two distinct rows.
inline constexpr std::string_view kWithRelOrder =
    "a.created_at desc , a.show_uid, a.show_seq, a.show_name, a.artist_name, a.artist_uid, a.artwork_num, "
    "a.ruler, a.price, a.reward, a.create_time, a.operator, a.is_show, address, show_time";
inline constexpr std::string_view kCreatedAtFrom = " AND a.created_at >= ?";

// --- log messages ------------------------------------------------------------
inline constexpr std::string_view kSaveErr = "ArtShow err";
inline constexpr std::string_view kDeleteErr = "ArtShow delete   err";
inline constexpr std::string_view kFindErr = "ArtShow Find err";
inline constexpr std::string_view kListFindErr = "ArtShowList Find err";
inline constexpr std::string_view kListCountErr = "ArtShowList Count err";
inline constexpr std::string_view kByStatusCountErr = "ArtShowListByApplyStatus Count err";
inline constexpr std::string_view kByStatusFindErr = "ArtShowListByApplyStatus Find err";
inline constexpr std::string_view kForArtworkCountErr = "QueryArtShowForArtwork count err";
inline constexpr std::string_view kForArtworkFindErr = "QueryArtShowForArtwork  err";
inline constexpr std::string_view kApplyFindErr = "ArtShowList_apply Find err";
inline constexpr std::string_view kDetailFindErr = "ShowRelDetail Find err";
inline constexpr std::string_view kArtistNumErr = "ShowStatistical artistNum  count err";
inline constexpr std::string_view kTotalNumErr = "ShowStatistical totalNum count err";

// --- helpers -----------------------------------------------------------------

// A WHERE clause of the conditions joined by AND; empty without conditions.
inline std::string Where(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    out += out.empty() ? " WHERE " : " AND ";
    out += c;
  }
  return out;
}

inline std::string Like(const std::string& value) { return "%" + value + "%"; }

inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The single number of a count statement.
inline std::int64_t CountOf(const db::Rows& rows) { return rows.Empty() ? 0 : db::ToInt64(rows.At(0, 0)); }

// A status as a stored is_show can equal it: is_show is a TINYINT, so any
// other value is bound as NULL, which equals no row (the summaries keep rows
// without a status under a value outside that range).
inline db::Value StoredStatus(std::int64_t status) {
  if (status < -128 || status > 127) return db::Null{};
  return status;
}

// The distinct statuses of a request, in its order, as StoredStatus binds
// them. IN is set membership, so dropping repeats changes no result.
inline db::Params StoredStatuses(const std::vector<std::int32_t>& statuses) {
  db::Params out;
  for (std::int32_t s : statuses) {
    const db::Value v = StoredStatus(s);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// offset + limit of a page, in 64 bits; 0 when the page has no limit.
inline std::int64_t RowsBeforePageEnd(const Paging& paging) {
  if (paging.page_size <= 0) return 0;
  const std::int64_t offset = (static_cast<std::int64_t>(paging.page) - 1) * paging.page_size;
  return std::max<std::int64_t>(offset, 0) + paging.page_size;
}

// The created_at of the n-th newest package (n >= 1), among the given
// statuses (all when empty), live ones only when `live`. Each status is one
// index range read newest first and stopped after n rows. nullopt when
// there are fewer than n packages; a NULL created_at reads as db::Null.
inline Result<std::optional<db::Value>> NewestCreatedAt(const db::Params& statuses, bool live, std::int64_t n) {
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
inline Statement SummaryTotal(std::string_view head, const db::Params* statuses) {
  Statement out{std::string(head), {}};
  if (statuses != nullptr) {
    out.sql += Cat({kSummaryStatusIn, db::InList(statuses->size())});
    db::AppendInList(out.params, *statuses);
  }
  return out;
}

inline Result<std::vector<model::ArtShowRes>> ReadList(const std::string& sql, const db::Params& params,
                                                       std::string_view err) {
  auto rows = db::Shared().Query(sql, params);
  if (!rows) return Logged(err, rows.error());
  return ReadAll<model::ArtShowRes>(*rows);
}

}  // namespace artshow::dao::art_show_sql
