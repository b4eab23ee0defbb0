#pragma once
// The statements of the package store, and the helpers its three sources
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

#include "dao/live_rows.h"
#include "dao/logged.h"
#include "dao/paging.h"
#include "dao/record_mapping.h"
#include "db/pool.h"
#include "model/art_show.h"
#include "model/status.h"

namespace artshow::dao::art_show_sql {

// --- statements --------------------------------------------------------------
// Fragments are kept exactly as the statements have always been written,
// spaces included; conditions are joined by " AND " in the order listed.

inline const std::string kLive = LivePlain();
inline const std::string kLiveA = LivePlain("a");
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
inline constexpr std::int64_t kShownStatus = model::ToNumber(model::PackageStatus::kInShow);
inline constexpr std::int32_t kDefaultApplyStatus = model::ToNumber(model::ApplyStatus::kListed);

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
// summary triggers keep (db/migrations/002_summaries.sql); each sums a few
// rows per status, whatever the size of the table. They answer exactly what
// the counting statements over the rows would:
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

inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// A status as a stored is_show can equal it: is_show is a TINYINT, so any
// other value is bound as NULL, which equals no row (the summaries keep rows
// without a status under a value outside that range).
inline db::Value StoredStatus(std::int64_t status) {
  if (status < -128 || status > 127) return db::Null{};
  return status;
}

}  // namespace artshow::dao::art_show_sql
