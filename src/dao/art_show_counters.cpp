// The package counters, from the summaries the schema's triggers keep.
#include "dao/art_show.h"
#include "dao/art_show_sql.h"

namespace artshow::dao {

using namespace art_show_sql;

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
