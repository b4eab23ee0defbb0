#pragma once
// The service base of ArtShow.ArtShow: one virtual operation per RPC method,
// each failing with UNIMPLEMENTED until a provider replaces it. The dispatch
// table in host/dispatch.cpp calls these by name.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pb/artshow.pb.h"

namespace artshow::host {

// What an operation learns about its call besides the request: the incoming
// metadata, key by key (the "attachment" of the call), and its budget: the
// moment by which it must have ended, the caller's deadline or, without one,
// the provider's timeout.
struct CallContext {
  std::multimap<std::string, std::string> attachments;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point admitted_at = std::chrono::steady_clock::now();
};

inline constexpr std::string_view kInterfaceName = "ArtShow.ArtShow";

inline Error Unimplemented(std::string_view method) {
  return Error("method " + std::string(method) + " not implemented", ErrorCode::kUnimplemented);
}

#define ARTSHOW_METHODS(X)                                               \
  X(CreateShow, SaveShowReq, SaveShowRes)                                \
  X(UpdateShow, SaveShowReq, SaveShowRes)                                \
  X(DelShow, DelShowReq, CommonRes)                                      \
  X(ShowList, ShowListReq, ShowListRes)                                  \
  X(ShowListWithRel, ShowListReq, ShowListRes)                           \
  X(ShowListForArtwork, ShowListForArtworkReq, ShowListForArtworkRes)    \
  X(ShowArtworkInfo, ArtworkDetailReq, ShowArtworkDetailRes)             \
  X(ShowDetail, ShowDetailReq, ShowDetailRes)                            \
  X(ShowStatisticalInfo, ShowStatisticalInfoReq, ShowStatisticalInfoRes) \
  X(ArtworkPrice, ArtworkPriceReq, ArtworkPriceRes)                      \
  X(CreateApply, SaveApplyReq, SaveApplyRes)                             \
  X(UpdateApply, SaveApplyReq, SaveApplyRes)                             \
  X(DelApply, DelApplyReq, CommonRes)                                    \
  X(ShowListWithApply, ShowListReq, ShowListRes)                         \
  X(UpdateApplyStatus, UpdateApplyStatusReq, CommonRes)                  \
  X(ApplyList, ApplyListReq, ApplyListRes)                               \
  X(ApplyDetail, ApplyShowReq, ApplyShowRes)                             \
  X(ArtworkPriceList, ShowDetailReq, ArtworkPriceListRes)                \
  X(CancelShow, CancelShowReq, CommonRes)                                \
  X(UpdateArtworkReward, UpdateArtworkRewardReq, CommonRes)              \
  X(UpdateArtworkSaleAddress, UpdateArtworkSaleAddressReq, CommonRes)    \
  X(QueryShowStatus, ShowStatusReq, ShowStatusRes)                       \
  X(QuerySaleAddress, SaleAddressReq, SaleAddressRes)

class ArtShowServiceBase {
 public:
  virtual ~ArtShowServiceBase() = default;

  // Each operation owns its request for the length of the call and may
  // change it (the listings fill in paging defaults).
#define ARTSHOW_DECLARE_DEFAULT(Method, Req, Res)                              \
  virtual Result<::ArtShow::Res> Method(const CallContext&, ::ArtShow::Req&) { \
    return std::unexpected(Unimplemented(#Method));                            \
  }
  ARTSHOW_METHODS(ARTSHOW_DECLARE_DEFAULT)
#undef ARTSHOW_DECLARE_DEFAULT

  std::string_view InterfaceName() const { return kInterfaceName; }
};

}  // namespace artshow::host
