#include "service/art_show.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/art_show.h"
#include "dao/art_show_lock.h"
#include "dao/artwork_price.h"
#include "dao/show_rel.h"
#include "db/pool.h"
#include "serializer/art_show.h"
#include "serializer/artwork_price.h"
#include "serializer/calc_price.h"
#include "service/abort.h"
#include "service/retry.h"

namespace artshow::service {
namespace {

using TxPtr = std::unique_ptr<db::Tx>;

// Named locks of a creation. Each name is derived from the key's weight
// string under the tables' collation, so two texts that the name test and
// the yearly count treat as equal share one lock: "Abc" and "abc", and, as
// the collation ignores trailing blanks in comparisons but not in weight
// strings, "abc" and "abc " (hence the RTRIM). The name lock is always taken
// before the artist lock: creations then never wait on each other in a cycle.
constexpr std::string_view kNameLockSql =
    "CONCAT('artshow.name.', MD5(WEIGHT_STRING(RTRIM(?) COLLATE utf8mb4_general_ci)))";
constexpr std::string_view kArtistLockSql =
    "CONCAT('artshow.seq.', MD5(WEIGHT_STRING(RTRIM(?) COLLATE utf8mb4_general_ci)))";
// A holder keeps its locks for one short transaction; waiting longer than
// this means something is stuck, and the creation fails.
constexpr std::chrono::seconds kCreationLockTimeout{30};

// Package statuses these operations write or test.
constexpr std::int32_t kStatusNotShown = 1;  // not again once linked
constexpr std::int8_t kStatusReleased = 2;   // CancelShow sets it
constexpr std::int8_t kStatusInUse = 3;      // this and above: may not be removed
constexpr std::int32_t kStatisticsStatus = 2;

Result<TxPtr> Begin() { return db::Shared().Begin(); }

// The price is spread over the artworks only with a price and a ruler count.
bool Allocates(const ::ArtShow::SaveShowReq& req) { return req.price() > 0 && req.ruler() > 0; }

// Fills a listing reply from a listing of the store and the status-2 counters.
Result<::ArtShow::ShowListRes> ListWithTotals(const dao::Page<model::ArtShowRes>& page) {
  ::ArtShow::ShowListRes res;
  res.set_total(page.total);
  if (!page.status) return Fail(page.status.error());
  const dao::Statistics stats = dao::ShowStatistical(kStatisticsStatus);
  res.set_totalartistnum(stats.ArtistNum);
  res.set_totalpackagenum(stats.PackageNum);
  if (!stats.status) return Fail(stats.status.error());
  serializer::BuildShowDetailMessages(page.list, res.mutable_data());
  return res;
}

// --- creation and update -----------------------------------------------------

Result<std::string> CreateOnce(const ::ArtShow::SaveShowReq& req) {
  model::ArtShow show = serializer::BuildArtShowRecord(req);

  auto begun = Begin();
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;

  // Under the name lock every earlier creation of this name has committed
  // or rolled back, so the name test (on committed rows) is final until our
  // own commit.
  if (auto locked = tx.NamedLock(kNameLockSql, show.ShowName, kCreationLockTimeout); !locked) {
    return Abort(tx, locked.error());
  }
  auto same_name = dao::UniqueShowName(show.ShowName);
  if (!same_name) return Abort(tx, same_name.error());
  if (!same_name->ShowUID.empty()) return Abort(tx, Error(kShowNameExists));

  // SaveArtShow counts the artist's packages on `tx`, after this lock: the
  // count includes every package committed by an earlier holder.
  if (auto locked = tx.NamedLock(kArtistLockSql, show.ArtistUID, kCreationLockTimeout); !locked) {
    return Abort(tx, locked.error());
  }
  if (auto saved = dao::SaveArtShow(tx, show); !saved) return Abort(tx, saved.error());

  if (!req.artwork().empty()) {
    std::vector<model::ArtworkPrice> artworks = serializer::BuildArtworkRecords(req.artwork(), show.ShowUID);
    if (Allocates(req)) serializer::CalcPrice(show.Price, show.Ruler, artworks);
    for (model::ArtworkPrice& artwork : artworks) {
      if (auto saved = dao::SaveArtworkPrice(tx, artwork); !saved) {
        Error failed(kArtworkCreateFailed);
        failed.db_errno = saved.error().db_errno;  // a deadlock victim is run again
        return Abort(tx, std::move(failed));
      }
    }
  }

  if (auto committed = tx.Commit(); !committed) return Fail(committed.error());
  return show.ShowUID;
}

Result<std::string> UpdateOnce(const ::ArtShow::SaveShowReq& req) {
  auto begun = Begin();
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;
  // The package row first, then its artworks: the order of every writer.
  if (auto locked = dao::LockArtShow(tx, req.showuid()); !locked) return Abort(tx, locked.error());

  const model::ArtShow show = serializer::BuildArtShowRecord(req);

  // A listed artwork with an ArtworkPriceUID is taken as stored (only its
  // amounts change); one without is new to the package.
  std::vector<model::ArtworkPrice> artworks;
  artworks.reserve(static_cast<std::size_t>(req.artwork_size()));
  for (const ::ArtShow::ArtworkDetail& entry : req.artwork()) {
    if (entry.artworkpriceuid().empty()) {
      artworks.push_back(serializer::BuildArtworkRecord(entry, req.showuid()));
      continue;
    }
    auto stored = dao::QueryArtworkPriceByUid(entry.artworkpriceuid());
    if (!stored) return Abort(tx, stored.error());
    artworks.push_back(std::move(*stored));
  }

  if (!artworks.empty()) {
    if (Allocates(req)) serializer::CalcPrice(show.Price, show.Ruler, artworks);
    for (model::ArtworkPrice& artwork : artworks) {
      // A stored artwork that no longer exists comes back without UID and is
      // inserted like a new one.
      auto stored =
          artwork.ArtworkPriceUID.empty() ? dao::SaveArtworkPrice(tx, artwork) : dao::UpdateArtworkPrice(tx, artwork);
      if (!stored) return Abort(tx, stored.error());
    }
  }

  if (!req.delartwork().empty()) {
    std::vector<std::string> removed;
    removed.reserve(static_cast<std::size_t>(req.delartwork_size()));
    for (const ::ArtShow::DelArtworkDetail& entry : req.delartwork()) removed.push_back(entry.artworkpriceuid());
    if (auto deleted = dao::DelArtworkPrice(tx, removed); !deleted) return Abort(tx, deleted.error());
  }

  if (auto updated = dao::UpdateArtShow(tx, show); !updated) return Abort(tx, updated.error());

  if (auto committed = tx.Commit(); !committed) return Fail(committed.error());
  return req.showuid();
}

// --- removal and cancellation ------------------------------------------------

Status DelOnce(const ::ArtShow::DelShowReq& req) {
  auto begun = Begin();
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;

  // The rows stay locked until the commit: whoever puts one of these
  // packages into use meanwhile waits for us, and one who did so first has
  // committed before we read.
  const std::vector<std::string> uids(req.showuid().begin(), req.showuid().end());
  auto rows = dao::LockArtShows(tx, uids);
  if (!rows) return Abort(tx, rows.error());

  for (const model::ArtShowRes& row : *rows) {
    if (row.IsShow >= kStatusInUse) return Abort(tx, Error(kShowInUse));
    if (auto r = dao::DelArtShow(tx, row.ShowUID); !r) return Abort(tx, r.error());
    if (auto r = dao::DelArtworkPriceByShowUid(tx, row.ShowUID); !r) return Abort(tx, r.error());
  }

  return tx.Commit();
}

Status CancelOnce(const ::ArtShow::CancelShowReq& req) {
  auto begun = Begin();
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;

  const std::vector<std::pair<std::string, std::string>> cleared{{"reward", ""}, {"sale_address", ""}};
  for (const std::string& uid : req.showuid()) {
    if (auto r = dao::DelShowReWithShowUID(tx, uid); !r) return Abort(tx, r.error());
    if (auto r = dao::LockArtShow(tx, uid); !r) return Abort(tx, r.error());
    if (auto r = dao::UpdateArtShow(tx, serializer::BuildArtShowStatusRecord(uid, kStatusReleased)); !r) {
      return Abort(tx, r.error());
    }
    if (auto r = dao::UpdateArtworkInfoWithMap(tx, cleared, uid, ""); !r) return Abort(tx, r.error());
  }

  return tx.Commit();
}

}  // namespace

// Each write runs again as a whole when it lost on its locks.

Result<std::string> CreateArtShowWithArtworkPrice(const ::ArtShow::SaveShowReq& req) {
  return WithLockRetries(db::Shared(), [&] { return CreateOnce(req); });
}

Result<std::string> UpdateArtShowWithArtworkPrice(const ::ArtShow::SaveShowReq& req) {
  return WithLockRetries(db::Shared(), [&] { return UpdateOnce(req); });
}

Status DelArtShow(const ::ArtShow::DelShowReq& req) {
  return WithLockRetries(db::Shared(), [&] { return DelOnce(req); });
}

Status CancelShow(const ::ArtShow::CancelShowReq& req) {
  return WithLockRetries(db::Shared(), [&] { return CancelOnce(req); });
}

// --- reads -------------------------------------------------------------------

Result<::ArtShow::ShowListRes> ArtShowList(const dao::ShowListQuery& query) {
  return ListWithTotals(dao::ArtShowList(query));
}

Result<::ArtShow::ShowListRes> ArtShowListWithRel(const dao::ShowListQuery& query) {
  return ListWithTotals(dao::ArtShowListWithRel(query));
}

Result<::ArtShow::ShowListRes> ArtShowListWithApply(const dao::ShowListQuery& query) {
  return ListWithTotals(dao::ArtShowListByApplyStatus(query));
}

Result<::ArtShow::ShowListForArtworkRes> QueryArtShowForArtwork(const dao::ArtistShowsQuery& query) {
  const dao::Page<model::ArtShowRes> page = dao::QueryArtShowForArtwork(query);
  if (!page.status) return Fail(page.status.error());
  ::ArtShow::ShowListForArtworkRes res;
  // A page past the end answers Total 0, even when earlier pages have rows.
  if (!page.list.empty()) {
    res.set_total(page.total);
    serializer::BuildShowDetailMessages(page.list, res.mutable_data());
  }
  return res;
}

Result<::ArtShow::ShowDetailRes> ShowDetail(const dao::ShowRelDetailQuery& query) {
  auto rows = dao::ShowRelDetail(query);
  if (!rows) return Fail(rows.error());
  ::ArtShow::ShowDetailRes res;
  serializer::BuildShowDetailMessages(*rows, res.mutable_data());
  return res;
}

::ArtShow::ShowArtworkDetailRes ShowArtworkReply(const std::vector<model::ArtworkPrice>& artworks) {
  ::ArtShow::ShowArtworkDetailRes res;
  serializer::BuildArtworkMessages(artworks, res.mutable_data());
  return res;
}

Result<::ArtShow::ShowArtworkDetailRes> ShowArtworkInfo(const ::ArtShow::ArtworkDetailReq& req) {
  auto artworks = dao::ArtworkPriceList(req.showuid());
  if (!artworks) return Fail(artworks.error());
  return ShowArtworkReply(*artworks);
}

Result<::ArtShow::ShowStatisticalInfoRes::Num> ShowStatisticalInfo(const ::ArtShow::ShowStatisticalInfoReq& req) {
  const dao::Statistics stats = dao::ShowStatistical(req.isshow());
  if (!stats.status) return Fail(stats.status.error());
  ::ArtShow::ShowStatisticalInfoRes::Num num;
  num.set_artistnum(stats.ArtistNum);
  num.set_packagenum(stats.PackageNum);
  num.set_totalnum(stats.TotalNum);
  num.set_notshownum(stats.NotShowNum);
  num.set_showhisnum(stats.ShowHisNum);
  return num;
}

::ArtShow::ShowStatusRes ShowStatusReply(const std::vector<model::ArtShowRes>& rows) {
  ::ArtShow::ShowStatusRes res;
  for (const model::ArtShowRes& row : rows) *res.add_status() = serializer::BuildShowStatusMessage(row);
  return res;
}

Result<::ArtShow::ShowStatusRes> QueryShowStatus(const ::ArtShow::ShowStatusReq& req) {
  const std::vector<std::string> uids(req.showuid().begin(), req.showuid().end());
  auto rows = dao::QueryArtShow(uids);
  if (!rows) return Fail(rows.error());
  return ShowStatusReply(*rows);
}

Status CheckStatusChange(const std::string& show_uid, std::int32_t status) {
  if (status != kStatusNotShown) return Ok();
  auto link = dao::QueryShowRelByShowUid(show_uid);
  if (!link) return Fail(link.error());
  if (link->ID != 0) return Fail(kShowLinked);
  return Ok();
}

}  // namespace artshow::service
