#pragma once
// Business operations on the priced artworks of packages: the price shares
// of one artwork, the artworks of a package, and the rewards and sale
// addresses recorded per artwork, which also move the package to status 4
// (rewards) or 3 (sale addresses).
#include <iostream>
#include <ostream>

#include "common/error.h"
#include "pb/artshow.pb.h"

namespace artshow::service {

// The price shares of the first live row of req.ArtworkUID; all zeros when
// the artwork is in no package.
Result<::ArtShow::ArtworkPriceRes> ArtworkPriceInfo(const ::ArtShow::ArtworkPriceReq& req);

// The live artworks of the last package UID of the request (which the
// caller has checked to hold at least one UID).
Result<google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail>> ArtworkPriceList(
    const ::ArtShow::ShowDetailReq& req);

// In one transaction: each entry's reward text to its artwork row, then the
// package of the first entry whose row names one to status 4 with the sum of
// reward x ruler over all entries (wrapping 64-bit arithmetic; a sum of 0
// leaves the stored reward). The rows are read on the pool, outside the
// transaction. A failing package update is also reported on `out`.
Status UpdateArtworkPriceReward(const ::ArtShow::UpdateArtworkRewardReq& req, std::ostream& out = std::cout);

// Reads the first entry's row, then in one transaction sets its package to
// status 3 and each entry's sale address text to its artwork row. A failing
// package update is also reported on `out`.
Status UpdateArtworkPriceSaleAddress(const ::ArtShow::UpdateArtworkSaleAddressReq& req, std::ostream& out = std::cout);

}  // namespace artshow::service
