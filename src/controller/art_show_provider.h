#pragma once
// ArtShowProvider: the one provider of ArtShow.ArtShow. Each method checks its
// request (controller/request_checks.h), runs one business operation and
// turns a failure into the fixed text callers know. It holds the connection
// pool that it hands to the operations, each time with the budget of the
// call, and its request limits.
#include "common/console.h"
#include "controller/request_checks.h"
#include "db/call_pool.h"
#include "host/service_base.h"

namespace artshow::db {
class Pool;  // the provider hands it to the service, and knows no more of it
}  // namespace artshow::db

namespace artshow::controller {

using host::CallContext;

class ArtShowProvider final : public host::ArtShowServiceBase {
 public:
  // The console takes the lines operators read beside the log.
  ArtShowProvider(db::Pool& pool, Console& console, RequestLimits limits = {})
      : pool_(pool), console_(console), limits_(limits) {}

  // controller/art_show.cpp: packages
  Result<::ArtShow::SaveShowRes> CreateShow(const CallContext&, ::ArtShow::SaveShowReq&) override;
  Result<::ArtShow::SaveShowRes> UpdateShow(const CallContext&, ::ArtShow::SaveShowReq&) override;
  Result<::ArtShow::CommonRes> DelShow(const CallContext&, ::ArtShow::DelShowReq&) override;
  Result<::ArtShow::CommonRes> CancelShow(const CallContext&, ::ArtShow::CancelShowReq&) override;
  Result<::ArtShow::ShowListRes> ShowList(const CallContext&, ::ArtShow::ShowListReq&) override;
  Result<::ArtShow::ShowListRes> ShowListWithRel(const CallContext&, ::ArtShow::ShowListReq&) override;
  Result<::ArtShow::ShowListRes> ShowListWithApply(const CallContext&, ::ArtShow::ShowListReq&) override;
  Result<::ArtShow::ShowListForArtworkRes> ShowListForArtwork(const CallContext&,
                                                              ::ArtShow::ShowListForArtworkReq&) override;
  Result<::ArtShow::ShowDetailRes> ShowDetail(const CallContext&, ::ArtShow::ShowDetailReq&) override;
  Result<::ArtShow::ShowArtworkDetailRes> ShowArtworkInfo(const CallContext&, ::ArtShow::ArtworkDetailReq&) override;
  Result<::ArtShow::ShowStatisticalInfoRes> ShowStatisticalInfo(const CallContext&,
                                                                ::ArtShow::ShowStatisticalInfoReq&) override;
  Result<::ArtShow::ShowStatusRes> QueryShowStatus(const CallContext&, ::ArtShow::ShowStatusReq&) override;

  // controller/show_price.cpp: artwork prices, rewards and sale addresses
  Result<::ArtShow::ArtworkPriceRes> ArtworkPrice(const CallContext&, ::ArtShow::ArtworkPriceReq&) override;
  Result<::ArtShow::ArtworkPriceListRes> ArtworkPriceList(const CallContext&, ::ArtShow::ShowDetailReq&) override;
  Result<::ArtShow::CommonRes> UpdateArtworkReward(const CallContext&, ::ArtShow::UpdateArtworkRewardReq&) override;
  Result<::ArtShow::CommonRes> UpdateArtworkSaleAddress(const CallContext&,
                                                        ::ArtShow::UpdateArtworkSaleAddressReq&) override;

  // controller/show_apply.cpp: applications
  Result<::ArtShow::SaveApplyRes> CreateApply(const CallContext&, ::ArtShow::SaveApplyReq&) override;
  Result<::ArtShow::SaveApplyRes> UpdateApply(const CallContext&, ::ArtShow::SaveApplyReq&) override;
  Result<::ArtShow::CommonRes> UpdateApplyStatus(const CallContext&, ::ArtShow::UpdateApplyStatusReq&) override;
  Result<::ArtShow::CommonRes> DelApply(const CallContext&, ::ArtShow::DelApplyReq&) override;
  Result<::ArtShow::ApplyListRes> ApplyList(const CallContext&, ::ArtShow::ApplyListReq&) override;
  Result<::ArtShow::ApplyShowRes> ApplyDetail(const CallContext&, ::ArtShow::ApplyShowReq&) override;

  // controller/sale_address.cpp
  Result<::ArtShow::SaleAddressRes> QuerySaleAddress(const CallContext&, ::ArtShow::SaleAddressReq&) override;

 private:
  // The pool as the operations of `call` use it: within the call's budget.
  db::CallPool Db(const CallContext& call) const { return db::CallPool(pool_, db::Deadline(call.deadline)); }

  db::Pool& pool_;
  Console& console_;
  const RequestLimits limits_;
};

}  // namespace artshow::controller
