#pragma once
// Business operations on exhibition packages: what to read and write for one
// request, and the transaction around the writes. Every failure is returned
// with the text the provider passes on or replaces.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "dao/queries.h"
#include "model/art_show.h"
#include "model/artwork_price.h"
#include "model/show_rel.h"

namespace artshow::db {
class CallPool;  // the operations read and write through the pool, within the call's budget
}  // namespace artshow::db

namespace artshow::service {

// Failure texts of these operations that callers can meet.
inline constexpr const char* kShowNameExists = "画展包名已存在";
inline constexpr const char* kArtworkCreateFailed = "画展包画作创建失败";
inline constexpr const char* kShowInUse = "存在画展包被使用,无法删除";
inline constexpr const char* kShowLinked = "画展包已被使用";

// A package write as the provider hands it over: the package's columns and
// its artworks, as records.
struct PackageWrite {
  model::ArtShow show;
  // On creation the new artworks. On update the listed artworks: one with an
  // ArtworkPriceUID stands for the stored row of that UID (only its amounts
  // change), one without is new to the package.
  std::vector<model::ArtworkPrice> artworks;
  std::vector<std::string> removed_artworks;  // ArtworkPriceUIDs, on update
};

// A page of packages with its total.
struct ShowPage {
  std::int64_t total = 0;
  std::vector<model::ArtShowRes> rows;
};

// A listing page and the counters every package listing answers with: the
// live packages in status 2 and their distinct artist names, whatever the
// query filters.
struct ShowListing {
  ShowPage page;
  std::int64_t total_artist_num = 0;
  std::int64_t total_package_num = 0;
};

// The package counters of ShowStatisticalInfo.
struct ShowCounters {
  std::int64_t artist_num = 0;    // distinct artist names of live packages in the status
  std::int64_t package_num = 0;   // live packages in the status
  std::int64_t total_num = 0;     // live packages
  std::int64_t not_show_num = 0;  // distinct artists with a live package in status 1 or 2 that has artworks
  std::int64_t show_his_num = 0;  // the same for status 3
};

// Creates the package of `write` with its artworks in one transaction and
// returns the new ShowUID. Within the transaction it first claims the
// package name and the artist's numbering (rows it writes and holds), then
// tests the name against the live packages and counts the artist's
// packages, so that concurrent creations, on one database server or on
// several nodes of a cluster, can neither give one artist the same package
// number twice nor leave two live packages of one name. Both claims end with
// the transaction; one lost to a creation on another node is run again.
Result<std::string> CreateArtShowWithArtworkPrice(db::CallPool pool, const PackageWrite& write);

// Updates the package write.show.ShowUID and the listed artworks in one
// transaction, reallocating the price over the listed artworks when the
// package's price and ruler are above 0. Returns the ShowUID.
Result<std::string> UpdateArtShowWithArtworkPrice(db::CallPool pool, const PackageWrite& write);

// Removes the listed packages and their artworks, all or none. The statuses
// are read under row locks inside the transaction, so a package that is put
// into use meanwhile is seen as in use and nothing is removed.
Status DelArtShow(db::CallPool pool, const std::vector<std::string>& show_uids);

// Unlinks each listed package from every application, sets its status to 2
// and clears the reward and sale address of its artworks, all or none.
Status CancelShow(db::CallPool pool, const std::vector<std::string>& show_uids);

// Listings.
Result<ShowListing> ArtShowList(db::CallPool pool, const dao::ShowListQuery& query);
Result<ShowListing> ArtShowListWithRel(db::CallPool pool, const dao::ShowListQuery& query);
// Lists the packages in the last of the query's statuses, which are not empty.
Result<ShowListing> ArtShowListWithApply(db::CallPool pool, const dao::ShowListQuery& query);
// The artist's packages in status 3; an empty page answers total 0.
Result<ShowPage> QueryArtShowForArtwork(db::CallPool pool, const dao::ArtistShowsQuery& query);

// One entry per package and link row, removed links included.
Result<std::vector<model::ArtShowRes>> ShowDetail(db::CallPool pool, const dao::ShowRelDetailQuery& query);
// The live artworks of one package.
Result<std::vector<model::ArtworkPrice>> ShowArtworkInfo(db::CallPool pool, const std::string& show_uid);
// The five package counters for the requested status.
Result<ShowCounters> ShowStatisticalInfo(db::CallPool pool, std::int32_t is_show);
// One row per package row (one per live link).
Result<std::vector<model::ArtShowRes>> QueryShowStatus(db::CallPool pool, const std::vector<std::string>& show_uids);

// A package linked into an application may not go back to "not shown"
// (status 1): fails with "画展包已被使用" when `status` asks for that and the
// package has a live link.
Status CheckStatusChange(db::CallPool pool, const std::string& show_uid, std::int32_t status);

}  // namespace artshow::service
