#include <cstdint>
#include <utility>

#include "controller/art_show_provider.h"
#include "controller/queries.h"
#include "service/art_show.h"

namespace artshow::controller {
namespace {

// Failure texts of the package methods besides those of the request checks.
constexpr const char* kUpdateFailed = "更新失败";
constexpr const char* kDeleteFailed = "删除错误";
constexpr const char* kStatisticsFailed = "统计错误";

constexpr const char* kCreated = "创建成功";
constexpr const char* kUpdated = "更新成功";
constexpr const char* kDeleted = "删除成功";

// The status ShowListWithApply lists when the request names none.
constexpr std::int32_t kDefaultApplyStatus = 2;

}  // namespace

// --- creation and update -----------------------------------------------------

Result<::ArtShow::SaveShowRes> ArtShowProvider::CreateShow(const CallContext&, ::ArtShow::SaveShowReq& req) {
  if (auto ok = CheckCreateShow(req, limits_); !ok) return Fail(ok.error());
  // The operation's own texts ("画展包名已存在", ...) reach the caller as they are.
  auto created = service::CreateArtShowWithArtworkPrice(req);
  if (!created) return Fail(created.error());
  ::ArtShow::SaveShowRes res;
  res.set_msg(kCreated);
  res.set_showuid(*created);
  return res;
}

Result<::ArtShow::SaveShowRes> ArtShowProvider::UpdateShow(const CallContext&, ::ArtShow::SaveShowReq& req) {
  if (auto ok = CheckUpdateShow(req, limits_); !ok) return Fail(ok.error());
  if (auto allowed = service::CheckStatusChange(req.showuid(), req.isshow()); !allowed) return Fail(allowed.error());
  if (auto ok = CheckUpdateShowArtworks(req); !ok) return Fail(ok.error());

  // The detailed reason would only reach a reply that a failed call does not
  // deliver; the caller reads the fixed text.
  auto updated = service::UpdateArtShowWithArtworkPrice(req);
  if (!updated) return Fail(Reported(updated.error(), kUpdateFailed));
  ::ArtShow::SaveShowRes res;
  res.set_msg(kUpdated);
  res.set_showuid(*updated);
  return res;
}

// --- removal and cancellation ------------------------------------------------

Result<::ArtShow::CommonRes> ArtShowProvider::DelShow(const CallContext&, ::ArtShow::DelShowReq& req) {
  if (auto ok = CheckDelShow(req, limits_); !ok) return Fail(ok.error());
  if (auto removed = service::DelArtShow(req); !removed) return Fail(removed.error());
  ::ArtShow::CommonRes res;
  res.set_msg(kDeleted);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::CancelShow(const CallContext&, ::ArtShow::CancelShowReq& req) {
  if (auto ok = CheckCancelShow(req, limits_); !ok) return Fail(ok.error());
  if (auto cancelled = service::CancelShow(req); !cancelled) return Fail(Reported(cancelled.error(), kDeleteFailed));
  ::ArtShow::CommonRes res;
  res.set_msg(kDeleted);
  return res;
}

// --- listings ----------------------------------------------------------------

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowList(const CallContext&, ::ArtShow::ShowListReq& req) {
  if (auto ok = CheckShowList(req, limits_); !ok) return Fail(ok.error());
  auto res = service::ArtShowList(ToShowListQuery(req));
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithRel(const CallContext&, ::ArtShow::ShowListReq& req) {
  if (auto ok = CheckShowListWithRel(req, limits_); !ok) return Fail(ok.error());
  auto res = service::ArtShowListWithRel(ToShowListQuery(req));
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithApply(const CallContext&, ::ArtShow::ShowListReq& req) {
  if (auto ok = CheckShowListWithApply(req, limits_); !ok) return Fail(ok.error());
  dao::ShowListQuery query = ToShowListQuery(req);
  if (query.statuses.empty()) query.statuses.push_back(kDefaultApplyStatus);
  auto res = service::ArtShowListWithApply(query);
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

Result<::ArtShow::ShowListForArtworkRes> ArtShowProvider::ShowListForArtwork(const CallContext&,
                                                                             ::ArtShow::ShowListForArtworkReq& req) {
  if (auto ok = CheckShowListForArtwork(req, limits_); !ok) return Fail(ok.error());
  auto res = service::QueryArtShowForArtwork(ToArtistShowsQuery(req));
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

// --- details, counters and status --------------------------------------------

Result<::ArtShow::ShowDetailRes> ArtShowProvider::ShowDetail(const CallContext&, ::ArtShow::ShowDetailReq& req) {
  if (auto ok = CheckShowDetail(req, limits_); !ok) return Fail(ok.error());
  auto res = service::ShowDetail(ToShowRelDetailQuery(req));
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

Result<::ArtShow::ShowArtworkDetailRes> ArtShowProvider::ShowArtworkInfo(const CallContext&,
                                                                         ::ArtShow::ArtworkDetailReq& req) {
  if (auto ok = CheckShowArtworkInfo(req, limits_); !ok) return Fail(ok.error());
  auto res = service::ShowArtworkInfo(req);
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

Result<::ArtShow::ShowStatisticalInfoRes> ArtShowProvider::ShowStatisticalInfo(const CallContext&,
                                                                               ::ArtShow::ShowStatisticalInfoReq& req) {
  if (auto ok = CheckShowStatisticalInfo(req, limits_); !ok) return Fail(ok.error());
  auto num = service::ShowStatisticalInfo(req);
  if (!num) return Fail(Reported(num.error(), kStatisticsFailed));
  ::ArtShow::ShowStatisticalInfoRes res;
  *res.mutable_data() = std::move(*num);
  return res;
}

Result<::ArtShow::ShowStatusRes> ArtShowProvider::QueryShowStatus(const CallContext&, ::ArtShow::ShowStatusReq& req) {
  if (auto ok = CheckQueryShowStatus(req, limits_); !ok) return Fail(ok.error());
  auto res = service::QueryShowStatus(req);
  if (!res) return Fail(Reported(res.error(), kQueryFailed));
  return res;
}

}  // namespace artshow::controller
