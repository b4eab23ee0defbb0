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
#include "pb/artshow.pb.h"

namespace artshow::service {

// Failure texts of these operations that callers can meet.
inline constexpr const char* kShowNameExists = "画展包名已存在";
inline constexpr const char* kArtworkCreateFailed = "画展包画作创建失败";
inline constexpr const char* kShowInUse = "存在画展包被使用,无法删除";
inline constexpr const char* kShowLinked = "画展包已被使用";

// Creates the package of `req` with its artworks in one transaction and
// returns the new ShowUID. Within the transaction it first takes a named
// lock on the package name, then tests the name against the live packages,
// then takes a named lock on the artist, so that concurrent creations can
// neither give one artist the same package number twice nor leave two live
// packages of one name. Both locks end with the transaction.
Result<std::string> CreateArtShowWithArtworkPrice(const ::ArtShow::SaveShowReq& req);

// Updates the package req.ShowUID and the artworks listed in the request in
// one transaction, reallocating the price over the listed artworks when the
// request's price and ruler are above 0. Returns the request's ShowUID.
Result<std::string> UpdateArtShowWithArtworkPrice(const ::ArtShow::SaveShowReq& req);

// Removes the listed packages and their artworks, all or none. The statuses
// are read under row locks inside the transaction, so a package that is put
// into use meanwhile is seen as in use and nothing is removed.
Status DelArtShow(const ::ArtShow::DelShowReq& req);

// Unlinks each listed package from every application, sets its status to 2
// and clears the reward and sale address of its artworks, all or none.
Status CancelShow(const ::ArtShow::CancelShowReq& req);

// Listings. The totals TotalPackageNum and TotalArtistNum describe the live
// packages in status 2 whatever the query filters.
Result<::ArtShow::ShowListRes> ArtShowList(const dao::ShowListQuery& query);
Result<::ArtShow::ShowListRes> ArtShowListWithRel(const dao::ShowListQuery& query);
// Lists the packages in the last of the query's statuses, which are not empty.
Result<::ArtShow::ShowListRes> ArtShowListWithApply(const dao::ShowListQuery& query);
// The artist's packages in status 3; an empty page answers Total 0.
Result<::ArtShow::ShowListForArtworkRes> QueryArtShowForArtwork(const dao::ArtistShowsQuery& query);

// One entry per package and link row, removed links included.
Result<::ArtShow::ShowDetailRes> ShowDetail(const dao::ShowRelDetailQuery& query);
// The live artworks of one package.
Result<::ArtShow::ShowArtworkDetailRes> ShowArtworkInfo(const ::ArtShow::ArtworkDetailReq& req);
// The reply of ShowArtworkInfo for the artworks read.
::ArtShow::ShowArtworkDetailRes ShowArtworkReply(const std::vector<model::ArtworkPrice>& artworks);
// The five package counters for the requested status.
Result<::ArtShow::ShowStatisticalInfoRes::Num> ShowStatisticalInfo(const ::ArtShow::ShowStatisticalInfoReq& req);
// One status entry per package row (one per live link).
Result<::ArtShow::ShowStatusRes> QueryShowStatus(const ::ArtShow::ShowStatusReq& req);
// The reply of QueryShowStatus for the rows read.
::ArtShow::ShowStatusRes ShowStatusReply(const std::vector<model::ArtShowRes>& rows);

// A package linked into an application may not go back to "not shown"
// (status 1): fails with "画展包已被使用" when `status` asks for that and the
// package has a live link.
Status CheckStatusChange(const std::string& show_uid, std::int32_t status);

}  // namespace artshow::service
