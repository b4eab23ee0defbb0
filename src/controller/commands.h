#pragma once
// The business operations' inputs that the provider builds from requests:
// records and plain lists in place of messages.
#include <string>
#include <vector>

#include "pb/artshow.pb.h"
#include "service/art_show.h"
#include "service/show_apply.h"
#include "service/show_price.h"

namespace artshow::controller {

// A new package with its artworks as given.
service::PackageWrite ToPackageCreation(const ::ArtShow::SaveShowReq& req);
// A package update: the listed artworks (those with an ArtworkPriceUID by
// that UID alone) and the UIDs of the removed ones.
service::PackageWrite ToPackageUpdate(const ::ArtShow::SaveShowReq& req);

// The application's fields, its Rel entries as links of it, and its DelRel
// entries.
service::ApplyChange ToApplyChange(const ::ArtShow::SaveApplyReq& req);
// An application record with only ApplyUID, Status and Remark set.
model::ShowApply ToApplyStatusChange(const ::ArtShow::UpdateApplyStatusReq& req);

std::vector<service::ArtworkText> ToArtworkRewards(const ::ArtShow::UpdateArtworkRewardReq& req);
std::vector<service::ArtworkText> ToArtworkSaleAddresses(const ::ArtShow::UpdateArtworkSaleAddressReq& req);

// A repeated text field as a list.
std::vector<std::string> ToList(const google::protobuf::RepeatedPtrField<std::string>& texts);

}  // namespace artshow::controller
