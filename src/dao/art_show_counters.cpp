// The package counters, from the summaries the schema's triggers keep.
#include "dao/art_show.h"
#include "dao/logged.h"
#include "dao/sql_text.h"

namespace artshow::dao {
namespace {

// The counters come from the summary tables that the summary triggers keep
// (db/migrations/002_summaries.sql); each sums a few rows per status,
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

constexpr std::string_view kArtistNumErr = "ShowStatistical artistNum  count err";
constexpr std::string_view kTotalNumErr = "ShowStatistical totalNum count err";

}  // namespace

Statistics ShowStatistical(db::CallPool pool, std::int32_t is_show) {
  Statistics out;
  const db::Value status = StoredStatus(is_show);
  // Every concurrent listing asks for the same counts: calls arriving at
  // the same moment share executions (never one that started before them).
  auto counts = pool.QueryCoalesced(kStatusCountsSql, {status, status});
  if (!counts) {
    out.status = Logged(kArtistNumErr, counts.error());
    return out;
  }
  if (!(*counts)->Empty()) {
    out.ArtistNum = db::ToInt64((*counts)->At(0, 0));
    out.PackageNum = db::ToInt64((*counts)->At(0, 1));
    out.TotalNum = db::ToInt64((*counts)->At(0, 2));
  }
  auto priced = pool.QueryCoalesced(kPricedArtistsSql, {});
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
