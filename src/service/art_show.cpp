#include "service/art_show.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/art_show.h"
#include "dao/art_show_lock.h"
#include "dao/artwork_price.h"
#include "dao/show_rel.h"
#include "dao/transaction.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/status.h"
#include "pricing/calc_price.h"
#include "service/abort.h"
#include "service/retry.h"

namespace artshow::service {
namespace {

// The statistics count the packages of this status.
constexpr model::PackageStatus kStatisticsStatus = model::PackageStatus::kReleased;

// The price is spread over the artworks only with a price and a ruler count.
bool Allocates(const model::ArtShow& show) { return show.Price > 0 && show.Ruler > 0; }

// A listing of the store with the status-2 counters.
Result<ShowListing> ListWithTotals(db::CallPool pool, dao::Page<model::ArtShowRes> page) {
  if (!page.status) return Fail(page.status.error());
  const dao::Statistics stats = dao::ShowStatistical(pool, model::ToNumber(kStatisticsStatus));
  if (!stats.status) return Fail(stats.status.error());
  ShowListing listing;
  listing.page.total = page.total;
  listing.page.rows = std::move(page.list);
  listing.total_artist_num = stats.ArtistNum;
  listing.total_package_num = stats.PackageNum;
  return listing;
}

// --- creation and update -----------------------------------------------------

Result<std::string> CreateOnce(db::CallPool pool, const PackageWrite& write) {
  model::ArtShow show = write.show;
  // The price shares need only the request: computed before the
  // transaction, which then holds its locks for the writes alone.
  std::vector<model::ArtworkPrice> artworks = write.artworks;
  if (!artworks.empty() && Allocates(show)) pricing::CalcPrice(show.Price, show.Ruler, artworks);

  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;

  // Under the name's claim every earlier creation of this name has committed
  // or rolled back, and under the artist's claim every earlier creation for
  // the artist. Both are written before the transaction's first read, so its
  // snapshot is taken after them and sees all those creations: the name
  // test, and the count of the artist's packages behind the new number,
  // are final until our own commit.
  if (auto locked = dao::LockCreation(tx, show.ShowName, show.ArtistUID); !locked) return Abort(tx, locked.error());
  auto created = dao::SaveArtShowUnderFreeName(tx, show);
  if (!created) return Abort(tx, created.error());
  if (!*created) return Abort(tx, Error(kShowNameExists));

  if (!artworks.empty()) {
    // Saved, the package has its new UID; its artworks belong to it.
    for (model::ArtworkPrice& artwork : artworks) artwork.ShowUID = show.ShowUID;
    if (auto saved = dao::SaveArtworkPrices(tx, artworks); !saved) {
      // A deadlock victim keeps its error number, and is run again.
      return Abort(tx, WithCallerText(saved.error(), kArtworkCreateFailed));
    }
  }

  if (auto committed = tx.Commit(); !committed) return Fail(committed.error());
  return show.ShowUID;
}

Result<std::string> UpdateOnce(db::CallPool pool, const PackageWrite& write) {
  const model::ArtShow& show = write.show;
  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;
  // The package row first, then its artworks: the order of every writer.
  if (auto locked = dao::LockArtShow(tx, show.ShowUID); !locked) return Abort(tx, locked.error());

  // A listed artwork with an ArtworkPriceUID is taken as stored (only its
  // amounts change); one without is new to the package.
  std::vector<model::ArtworkPrice> artworks;
  artworks.reserve(write.artworks.size());
  for (const model::ArtworkPrice& listed : write.artworks) {
    if (listed.ArtworkPriceUID.empty()) {
      artworks.push_back(listed);
      continue;
    }
    // On the transaction, after the package's lock: every writer of these
    // rows holds that lock first, so they are read as they stand.
    auto stored = dao::QueryArtworkPriceByUid(tx, listed.ArtworkPriceUID);
    if (!stored) return Abort(tx, stored.error());
    // A row of another package is not this update's to change, nor to count
    // in this package's price.
    if (!stored->ArtworkPriceUID.empty() && stored->ShowUID != show.ShowUID) continue;
    artworks.push_back(std::move(*stored));
  }

  if (!artworks.empty()) {
    if (Allocates(show)) pricing::CalcPrice(show.Price, show.Ruler, artworks);
    // A stored artwork that no longer exists comes back without UID and is
    // inserted like a new one; the new ones go in together, in their order.
    std::vector<model::ArtworkPrice> added;
    for (model::ArtworkPrice& artwork : artworks) {
      if (artwork.ArtworkPriceUID.empty()) {
        added.push_back(std::move(artwork));
      } else if (auto updated = dao::UpdateArtworkPrice(tx, artwork); !updated) {
        return Abort(tx, updated.error());
      }
    }
    if (auto saved = dao::SaveArtworkPrices(tx, added); !saved) return Abort(tx, saved.error());
  }

  if (!write.removed_artworks.empty()) {
    if (auto deleted = dao::DelArtworkPrice(tx, write.removed_artworks); !deleted) return Abort(tx, deleted.error());
  }

  if (auto updated = dao::UpdateArtShow(tx, show); !updated) return Abort(tx, updated.error());

  if (auto committed = tx.Commit(); !committed) return Fail(committed.error());
  return show.ShowUID;
}

// --- removal and cancellation ------------------------------------------------

Status DelOnce(db::CallPool pool, const std::vector<std::string>& show_uids) {
  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;

  // The rows stay locked until the commit: whoever puts one of these
  // packages into use meanwhile waits for us, and one who did so first has
  // committed before we read.
  auto rows = dao::LockArtShows(tx, show_uids);
  if (!rows) return Abort(tx, rows.error());

  for (const model::ArtShowRes& row : *rows) {
    if (row.IsShow >= model::ToNumber(model::PackageStatus::kInShow)) return Abort(tx, Error(kShowInUse));
    if (auto r = dao::DelArtShow(tx, row.ShowUID); !r) return Abort(tx, r.error());
    if (auto r = dao::DelArtworkPriceByShowUid(tx, row.ShowUID); !r) return Abort(tx, r.error());
  }

  return tx.Commit();
}

Status CancelOnce(db::CallPool pool, const std::vector<std::string>& show_uids) {
  auto begun = dao::BeginTransaction(pool);
  if (!begun) return Fail(begun.error());
  db::Tx& tx = **begun;

  // In one order whatever the request's, so that two cancellations of the
  // same packages never wait on each other in a cycle; each package once.
  std::vector<std::string> ordered = show_uids;
  std::ranges::sort(ordered);
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

  if (auto locked = dao::LockArtShowsInOrder(tx, ordered); !locked) return Abort(tx, locked.error());
  const std::vector<std::pair<std::string, std::string>> cleared{{"reward", ""}, {"sale_address", ""}};
  for (const std::string& uid : ordered) {
    if (auto r = dao::DelShowReWithShowUID(tx, uid); !r) return Abort(tx, r.error());
    if (auto r = dao::UpdateArtShow(tx, model::BuildArtShowStatusRecord(uid, model::ToNumber(model::PackageStatus::kReleased))); !r) {
      return Abort(tx, r.error());
    }
    if (auto r = dao::UpdateArtworkInfoWithMap(tx, cleared, uid, ""); !r) return Abort(tx, r.error());
  }

  return tx.Commit();
}

}  // namespace

// Each write runs again as a whole when it lost on its locks.

Result<std::string> CreateArtShowWithArtworkPrice(db::CallPool pool, const PackageWrite& write) {
  return WithLockRetries(pool, [&] { return CreateOnce(pool, write); });
}

Result<std::string> UpdateArtShowWithArtworkPrice(db::CallPool pool, const PackageWrite& write) {
  return WithLockRetries(pool, [&] { return UpdateOnce(pool, write); });
}

Status DelArtShow(db::CallPool pool, const std::vector<std::string>& show_uids) {
  return WithLockRetries(pool, [&] { return DelOnce(pool, show_uids); });
}

Status CancelShow(db::CallPool pool, const std::vector<std::string>& show_uids) {
  return WithLockRetries(pool, [&] { return CancelOnce(pool, show_uids); });
}

// --- reads -------------------------------------------------------------------

Result<ShowListing> ArtShowList(db::CallPool pool, const dao::ShowListQuery& query) {
  return ListWithTotals(pool, dao::ArtShowList(pool, query));
}

Result<ShowListing> ArtShowListWithRel(db::CallPool pool, const dao::ShowListQuery& query) {
  return ListWithTotals(pool, dao::ArtShowListWithRel(pool, query));
}

Result<ShowListing> ArtShowListWithApply(db::CallPool pool, const dao::ShowListQuery& query) {
  return ListWithTotals(pool, dao::ArtShowListByApplyStatus(pool, query));
}

Result<ShowPage> QueryArtShowForArtwork(db::CallPool pool, const dao::ArtistShowsQuery& query) {
  dao::Page<model::ArtShowRes> page = dao::QueryArtShowForArtwork(pool, query);
  if (!page.status) return Fail(page.status.error());
  ShowPage res;
  // A page past the end answers total 0, even when earlier pages have rows.
  if (!page.list.empty()) {
    res.total = page.total;
    res.rows = std::move(page.list);
  }
  return res;
}

Result<std::vector<model::ArtShowRes>> ShowDetail(db::CallPool pool, const dao::ShowRelDetailQuery& query) {
  return dao::ShowRelDetail(pool, query);
}

Result<std::vector<model::ArtworkPrice>> ShowArtworkInfo(db::CallPool pool, const std::string& show_uid) {
  return dao::ArtworkPriceList(pool, show_uid);
}

Result<ShowCounters> ShowStatisticalInfo(db::CallPool pool, std::int32_t is_show) {
  const dao::Statistics stats = dao::ShowStatistical(pool, is_show);
  if (!stats.status) return Fail(stats.status.error());
  return ShowCounters{.artist_num = stats.ArtistNum,
                      .package_num = stats.PackageNum,
                      .total_num = stats.TotalNum,
                      .not_show_num = stats.NotShowNum,
                      .show_his_num = stats.ShowHisNum};
}

Result<std::vector<model::ArtShowRes>> QueryShowStatus(db::CallPool pool, const std::vector<std::string>& show_uids) {
  return dao::QueryArtShow(pool, show_uids);
}

Status CheckStatusChange(db::CallPool pool, const std::string& show_uid, std::int32_t status) {
  if (status != model::ToNumber(model::PackageStatus::kNotShown)) return Ok();
  auto link = dao::QueryShowRelByShowUid(pool, show_uid);
  if (!link) return Fail(link.error());
  if (link->ID != 0) return Fail(kShowLinked);
  return Ok();
}

}  // namespace artshow::service
