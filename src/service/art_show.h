#pragma once
// Business operations on exhibition packages: what to read and write for one
// request, and the transaction around the writes. Every failure is returned
// with the text the provider passes on or replaces.
#include <string>
#include <vector>

#include "common/error.h"
#include "model/art_show.h"
#include "model/artwork_price.h"
#include "model/show_rel.h"
#include "pb/artshow.pb.h"

namespace artshow::service {

// Failure texts of these operations that callers can meet.
inline constexpr const char* kShowNameExists = "画展包名已存在";
inline constexpr const char* kArtworkCreateFailed = "画展包画作创建失败";
inline constexpr const char* kShowInUse = "存在画展包被使用,无法删除";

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

// Listings. The request's paging has its defaults already. The totals
// TotalPackageNum and TotalArtistNum describe the live packages in status 2
// whatever the request filters.
Result<::ArtShow::ShowListRes> ArtShowList(const ::ArtShow::ShowListReq& req);
Result<::ArtShow::ShowListRes> ArtShowListWithRel(const ::ArtShow::ShowListReq& req);
// Lists the packages in the last status of req.IsShow, which is not empty.
Result<::ArtShow::ShowListRes> ArtShowListWithApply(const ::ArtShow::ShowListReq& req);
// The artist's packages in status 3; an empty page answers Total 0.
Result<::ArtShow::ShowListForArtworkRes> QueryArtShowForArtwork(const ::ArtShow::ShowListForArtworkReq& req);

// One entry per package and link row, removed links included.
Result<::ArtShow::ShowDetailRes> ShowDetail(const ::ArtShow::ShowDetailReq& req);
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

// The package's first live link, or an empty record (Id 0).
Result<model::ShowRel> QueryShowRel_showUID(const std::string& showUID);

}  // namespace artshow::service
