#include "controller/art_show_provider.h"

namespace artshow::controller {

Result<::ArtShow::SaveShowRes> ArtShowProvider::CreateShow(const CallContext& ctx, ::ArtShow::SaveShowReq& req) {
  return ArtShowServiceBase::CreateShow(ctx, req);
}

Result<::ArtShow::SaveShowRes> ArtShowProvider::UpdateShow(const CallContext& ctx, ::ArtShow::SaveShowReq& req) {
  return ArtShowServiceBase::UpdateShow(ctx, req);
}

Result<::ArtShow::CommonRes> ArtShowProvider::DelShow(const CallContext& ctx, ::ArtShow::DelShowReq& req) {
  return ArtShowServiceBase::DelShow(ctx, req);
}

Result<::ArtShow::CommonRes> ArtShowProvider::CancelShow(const CallContext& ctx, ::ArtShow::CancelShowReq& req) {
  return ArtShowServiceBase::CancelShow(ctx, req);
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowList(const CallContext& ctx, ::ArtShow::ShowListReq& req) {
  return ArtShowServiceBase::ShowList(ctx, req);
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithRel(const CallContext& ctx, ::ArtShow::ShowListReq& req) {
  return ArtShowServiceBase::ShowListWithRel(ctx, req);
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithApply(const CallContext& ctx, ::ArtShow::ShowListReq& req) {
  return ArtShowServiceBase::ShowListWithApply(ctx, req);
}

Result<::ArtShow::ShowListForArtworkRes> ArtShowProvider::ShowListForArtwork(const CallContext& ctx, ::ArtShow::ShowListForArtworkReq& req) {
  return ArtShowServiceBase::ShowListForArtwork(ctx, req);
}

Result<::ArtShow::ShowDetailRes> ArtShowProvider::ShowDetail(const CallContext& ctx, ::ArtShow::ShowDetailReq& req) {
  return ArtShowServiceBase::ShowDetail(ctx, req);
}

Result<::ArtShow::ShowArtworkDetailRes> ArtShowProvider::ShowArtworkInfo(const CallContext& ctx, ::ArtShow::ArtworkDetailReq& req) {
  return ArtShowServiceBase::ShowArtworkInfo(ctx, req);
}

Result<::ArtShow::ShowStatisticalInfoRes> ArtShowProvider::ShowStatisticalInfo(const CallContext& ctx, ::ArtShow::ShowStatisticalInfoReq& req) {
  return ArtShowServiceBase::ShowStatisticalInfo(ctx, req);
}

Result<::ArtShow::ShowStatusRes> ArtShowProvider::QueryShowStatus(const CallContext& ctx, ::ArtShow::ShowStatusReq& req) {
  return ArtShowServiceBase::QueryShowStatus(ctx, req);
}

}  // namespace artshow::controller
