#include "controller/art_show_provider.h"

namespace artshow::controller {

Result<::ArtShow::ArtworkPriceRes> ArtShowProvider::ArtworkPrice(const CallContext& ctx, ::ArtShow::ArtworkPriceReq& req) {
  return ArtShowServiceBase::ArtworkPrice(ctx, req);
}

Result<::ArtShow::ArtworkPriceListRes> ArtShowProvider::ArtworkPriceList(const CallContext& ctx, ::ArtShow::ShowDetailReq& req) {
  return ArtShowServiceBase::ArtworkPriceList(ctx, req);
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkReward(const CallContext& ctx, ::ArtShow::UpdateArtworkRewardReq& req) {
  return ArtShowServiceBase::UpdateArtworkReward(ctx, req);
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkSaleAddress(const CallContext& ctx, ::ArtShow::UpdateArtworkSaleAddressReq& req) {
  return ArtShowServiceBase::UpdateArtworkSaleAddress(ctx, req);
}

}  // namespace artshow::controller
