#include "controller/art_show_provider.h"

namespace artshow::controller {

Result<::ArtShow::SaveApplyRes> ArtShowProvider::CreateApply(const CallContext& ctx, ::ArtShow::SaveApplyReq& req) {
  return ArtShowServiceBase::CreateApply(ctx, req);
}

Result<::ArtShow::SaveApplyRes> ArtShowProvider::UpdateApply(const CallContext& ctx, ::ArtShow::SaveApplyReq& req) {
  return ArtShowServiceBase::UpdateApply(ctx, req);
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateApplyStatus(const CallContext& ctx, ::ArtShow::UpdateApplyStatusReq& req) {
  return ArtShowServiceBase::UpdateApplyStatus(ctx, req);
}

Result<::ArtShow::CommonRes> ArtShowProvider::DelApply(const CallContext& ctx, ::ArtShow::DelApplyReq& req) {
  return ArtShowServiceBase::DelApply(ctx, req);
}

Result<::ArtShow::ApplyListRes> ArtShowProvider::ApplyList(const CallContext& ctx, ::ArtShow::ApplyListReq& req) {
  return ArtShowServiceBase::ApplyList(ctx, req);
}

Result<::ArtShow::ApplyShowRes> ArtShowProvider::ApplyDetail(const CallContext& ctx, ::ArtShow::ApplyShowReq& req) {
  return ArtShowServiceBase::ApplyDetail(ctx, req);
}

}  // namespace artshow::controller
