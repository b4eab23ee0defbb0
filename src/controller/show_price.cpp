// Artwork prices, rewards and sale addresses of packages: request checks,
// the business operation, and the fixed texts of failures.
#include "controller/art_show_provider.h"
#include "service/show_price.h"

namespace artshow::controller {
namespace {

constexpr const char* kQueryFailed = "查询失败";
constexpr const char* kBadRequest = "参数错误";
constexpr const char* kUpdateFailed = "更新失败";
constexpr const char* kUpdated = "更新成功";

// A single UID always passes, even an empty one; a longer list needs a last
// UID, since only the last one is used.
bool UsableShowUIDs(const google::protobuf::RepeatedPtrField<std::string>& uids) {
  if (uids.size() == 1) return true;
  return !uids.empty() && !uids.Get(uids.size() - 1).empty();
}

}  // namespace

Result<::ArtShow::ArtworkPriceRes> ArtShowProvider::ArtworkPrice(const CallContext&, ::ArtShow::ArtworkPriceReq& req) {
  if (req.artworkuid().empty()) return Fail("无效的记录ID");
  auto price = service::ArtworkPriceInfo(req);
  if (!price) return Fail(kQueryFailed);
  return std::move(*price);
}

Result<::ArtShow::ArtworkPriceListRes> ArtShowProvider::ArtworkPriceList(const CallContext&,
                                                                         ::ArtShow::ShowDetailReq& req) {
  if (!UsableShowUIDs(req.showuid())) return Fail(kQueryFailed);
  auto listed = service::ArtworkPriceList(req);
  if (!listed) return Fail(kQueryFailed);
  ::ArtShow::ArtworkPriceListRes res;
  res.mutable_data()->Swap(&*listed);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkReward(const CallContext&,
                                                                  ::ArtShow::UpdateArtworkRewardReq& req) {
  if (req.data().empty()) return Fail(kBadRequest);
  if (!service::UpdateArtworkPriceReward(req)) return Fail(kUpdateFailed);
  ::ArtShow::CommonRes res;
  res.set_msg(kUpdated);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkSaleAddress(const CallContext&,
                                                                       ::ArtShow::UpdateArtworkSaleAddressReq& req) {
  if (req.data().empty()) return Fail(kBadRequest);
  if (!service::UpdateArtworkPriceSaleAddress(req)) return Fail(kUpdateFailed);
  ::ArtShow::CommonRes res;
  res.set_msg(kUpdated);
  return res;
}

}  // namespace artshow::controller
