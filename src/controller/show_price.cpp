// Artwork prices, rewards and sale addresses of packages: request checks,
// the business operation, and the fixed texts of failures.
#include "service/show_price.h"
#include "controller/art_show_provider.h"

namespace artshow::controller {
namespace {

constexpr const char* kUpdateFailed = "更新失败";
constexpr const char* kUpdated = "更新成功";

}  // namespace

Result<::ArtShow::ArtworkPriceRes> ArtShowProvider::ArtworkPrice(const CallContext&, ::ArtShow::ArtworkPriceReq& req) {
  if (auto ok = CheckArtworkPrice(req, limits_); !ok) return Fail(ok.error());
  auto price = service::ArtworkPriceInfo(req);
  if (!price) return Fail(Reported(price.error(), kQueryFailed));
  return std::move(*price);
}

Result<::ArtShow::ArtworkPriceListRes> ArtShowProvider::ArtworkPriceList(const CallContext&,
                                                                         ::ArtShow::ShowDetailReq& req) {
  if (auto ok = CheckArtworkPriceList(req, limits_); !ok) return Fail(ok.error());
  auto listed = service::ArtworkPriceList(req);
  if (!listed) return Fail(Reported(listed.error(), kQueryFailed));
  ::ArtShow::ArtworkPriceListRes res;
  res.mutable_data()->Swap(&*listed);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkReward(const CallContext&,
                                                                  ::ArtShow::UpdateArtworkRewardReq& req) {
  if (auto ok = CheckUpdateArtworkReward(req, limits_); !ok) return Fail(ok.error());
  if (auto updated = service::UpdateArtworkPriceReward(req); !updated) {
    return Fail(Reported(updated.error(), kUpdateFailed));
  }
  ::ArtShow::CommonRes res;
  res.set_msg(kUpdated);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkSaleAddress(const CallContext&,
                                                                       ::ArtShow::UpdateArtworkSaleAddressReq& req) {
  if (auto ok = CheckUpdateArtworkSaleAddress(req, limits_); !ok) return Fail(ok.error());
  if (auto updated = service::UpdateArtworkPriceSaleAddress(req); !updated) {
    return Fail(Reported(updated.error(), kUpdateFailed));
  }
  ::ArtShow::CommonRes res;
  res.set_msg(kUpdated);
  return res;
}

}  // namespace artshow::controller
