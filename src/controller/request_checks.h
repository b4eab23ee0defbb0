#pragma once
// The checks each method makes on its request before any database work:
// the size limits of lists (INVALID_ARGUMENT, naming the limit), then the
// method's own checks with their fixed texts. Pure functions of the request,
// so they can be exercised without a database.
#include <cstddef>

#include "common/error.h"
#include "common/limits.h"
#include "controller/caller_texts.h"
#include "pb/artshow.pb.h"

namespace artshow::controller {

// One function per method, named after it. Where a method checks more after
// reading the database (UpdateShow's link and ruler tests), that part stays
// with the method.
Status CheckCreateShow(const ::ArtShow::SaveShowReq& req, const RequestLimits& limits);
Status CheckUpdateShow(const ::ArtShow::SaveShowReq& req, const RequestLimits& limits);
// UpdateShow's test of the artworks, made after its link test.
Status CheckUpdateShowArtworks(const ::ArtShow::SaveShowReq& req);
Status CheckDelShow(const ::ArtShow::DelShowReq& req, const RequestLimits& limits);
Status CheckCancelShow(const ::ArtShow::CancelShowReq& req, const RequestLimits& limits);
Status CheckShowList(const ::ArtShow::ShowListReq& req, const RequestLimits& limits);
Status CheckShowListWithRel(const ::ArtShow::ShowListReq& req, const RequestLimits& limits);
Status CheckShowListWithApply(const ::ArtShow::ShowListReq& req, const RequestLimits& limits);
Status CheckShowListForArtwork(const ::ArtShow::ShowListForArtworkReq& req, const RequestLimits& limits);
Status CheckShowDetail(const ::ArtShow::ShowDetailReq& req, const RequestLimits& limits);
Status CheckShowArtworkInfo(const ::ArtShow::ArtworkDetailReq& req, const RequestLimits& limits);
Status CheckShowStatisticalInfo(const ::ArtShow::ShowStatisticalInfoReq& req, const RequestLimits& limits);
Status CheckQueryShowStatus(const ::ArtShow::ShowStatusReq& req, const RequestLimits& limits);
Status CheckArtworkPrice(const ::ArtShow::ArtworkPriceReq& req, const RequestLimits& limits);
Status CheckArtworkPriceList(const ::ArtShow::ShowDetailReq& req, const RequestLimits& limits);
Status CheckUpdateArtworkReward(const ::ArtShow::UpdateArtworkRewardReq& req, const RequestLimits& limits);
Status CheckUpdateArtworkSaleAddress(const ::ArtShow::UpdateArtworkSaleAddressReq& req, const RequestLimits& limits);
Status CheckCreateApply(const ::ArtShow::SaveApplyReq& req, const RequestLimits& limits);
Status CheckUpdateApply(const ::ArtShow::SaveApplyReq& req, const RequestLimits& limits);
Status CheckUpdateApplyStatus(const ::ArtShow::UpdateApplyStatusReq& req, const RequestLimits& limits);
Status CheckDelApply(const ::ArtShow::DelApplyReq& req, const RequestLimits& limits);
Status CheckApplyList(const ::ArtShow::ApplyListReq& req, const RequestLimits& limits);
Status CheckApplyDetail(const ::ArtShow::ApplyShowReq& req, const RequestLimits& limits);
Status CheckQuerySaleAddress(const ::ArtShow::SaleAddressReq& req, const RequestLimits& limits);

// The failure a method reports: a refusal that tells the caller what to
// change (a limit, a reply too large) or a spent budget goes out as it is;
// any other cause
// becomes the method's fixed text, with the cause kept beside it.
Error Reported(const Error& cause, const char* fixed_text);

}  // namespace artshow::controller
