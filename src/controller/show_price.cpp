// Artwork prices, rewards and sale addresses of packages: request checks,
// the business operation, and the fixed texts of failures.
#include "service/show_price.h"
#include "controller/art_show_provider.h"
#include "controller/caller_texts.h"
#include "controller/commands.h"
#include "serializer/artwork_price.h"

namespace artshow::controller {

Result<::ArtShow::ArtworkPriceRes> ArtShowProvider::ArtworkPrice(const CallContext& call, ::ArtShow::ArtworkPriceReq& req) {
  // Stops an empty ArtworkUID before the store is asked, with the check's own text.
  if (auto ok = CheckArtworkPrice(req, limits_); !ok) return Fail(ok.error());
  auto record = service::ArtworkPriceInfo(Db(call), req.artworkuid());
  // Reported decides between the cause's text and kQueryFailed; a spent deadline, for instance,
  // stays visible as such.
  if (!record) return Fail(Reported(record.error(), kQueryFailed));
  return serializer::BuildArtworkPriceMessage(*record);
}

Result<::ArtShow::ArtworkPriceListRes> ArtShowProvider::ArtworkPriceList(const CallContext& call,
                                                                         ::ArtShow::ShowDetailReq& req) {
  if (auto ok = CheckArtworkPriceList(req, limits_); !ok) return Fail(ok.error());
  // The last UID names the package; the checks let none through without one.
  const std::string show_uid = req.showuid().empty() ? std::string() : req.showuid(req.showuid_size() - 1);
  // One package is read per call even if the request lists more: for "a", "b" only the prices of
  // "b" are returned, and "a" is ignored without an error.
  auto records = service::ArtworkPriceList(Db(call), show_uid);
  if (!records) return Fail(Reported(records.error(), kQueryFailed));
  ::ArtShow::ArtworkPriceListRes res;
  // The rows are written straight into the response's data field, so no second list is built and
  // copied.
  serializer::BuildArtworkMessages(*records, res.mutable_data());
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkReward(const CallContext& call,
                                                                  ::ArtShow::UpdateArtworkRewardReq& req) {
  // Besides an empty or too long list, this refuses a repeated ArtworkPriceUID, so the service
  // doesn't get two rewards for one stored row.
  if (auto ok = CheckUpdateArtworkReward(req, limits_); !ok) return Fail(ok.error());
  if (auto updated = service::UpdateArtworkPriceReward(Db(call), ToArtworkRewards(req), console_); !updated) {
    return Fail(Reported(updated.error(), kUpdateFailed));
  }
  ::ArtShow::CommonRes res;
  // kUpdated is the success text shared with UpdateArtworkSaleAddress; changing it alters both
  // answers.
  res.set_msg(kUpdated);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateArtworkSaleAddress(const CallContext& call,
                                                                       ::ArtShow::UpdateArtworkSaleAddressReq& req) {
  if (auto ok = CheckUpdateArtworkSaleAddress(req, limits_); !ok) return Fail(ok.error());
  // The whole list goes to the service in one call and comes back as one result, so the caller is
  // not told which entry caused a failure unless Reported lets the cause's own text through.
  if (auto updated = service::UpdateArtworkPriceSaleAddress(Db(call), ToArtworkSaleAddresses(req), console_); !updated) {
    return Fail(Reported(updated.error(), kUpdateFailed));
  }
  ::ArtShow::CommonRes res;
  res.set_msg(kUpdated);
  return res;
}

}  // namespace artshow::controller
