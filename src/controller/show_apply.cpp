// Applications: request checks, the business operation, and the fixed texts
// of failures.
#include "controller/art_show_provider.h"
#include "service/show_apply.h"

namespace artshow::controller {
namespace {

constexpr const char* kInvalidID = "无效的记录ID";

}  // namespace

Result<::ArtShow::SaveApplyRes> ArtShowProvider::CreateApply(const CallContext&, ::ArtShow::SaveApplyReq& req) {
  if (req.applicant().empty()) return Fail("申请人无效");
  if (req.applytime().empty()) return Fail("生成时间缺失");
  auto created = service::CreateShowApply(req);
  if (!created) return Fail("创建失败");
  ::ArtShow::SaveApplyRes res;
  res.set_msg("创建成功");
  res.set_applyuid(*created);
  return res;
}

Result<::ArtShow::SaveApplyRes> ArtShowProvider::UpdateApply(const CallContext&, ::ArtShow::SaveApplyReq& req) {
  if (req.applyuid().empty()) return Fail(kInvalidID);
  auto updated = service::UpdateShowApplyWithShowRel(req);
  if (!updated) return Fail("更新失败");
  ::ArtShow::SaveApplyRes res;
  res.set_msg("更新成功");
  res.set_applyuid(*updated);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateApplyStatus(const CallContext&,
                                                                 ::ArtShow::UpdateApplyStatusReq& req) {
  if (req.applyuid().empty()) return Fail(kInvalidID);
  if (!service::UpdateShowApplyStatus(req)) return Fail("更新失败");
  ::ArtShow::CommonRes res;
  res.set_msg("更新成功");
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::DelApply(const CallContext&, ::ArtShow::DelApplyReq& req) {
  if (req.applyuid().empty()) return Fail(kInvalidID);
  if (!service::DelApplyRelByApplyUID(req)) return Fail("删除错误");
  ::ArtShow::CommonRes res;
  res.set_msg("删除成功");
  return res;
}

Result<::ArtShow::ApplyListRes> ArtShowProvider::ApplyList(const CallContext&, ::ArtShow::ApplyListReq& req) {
  if (req.page() == 0) req.set_page(1);
  if (req.pagesize() == 0) req.set_pagesize(10);
  auto listed = service::ShowApplyList(req);
  if (!listed) return Fail("查询失败");
  return std::move(*listed);
}

Result<::ArtShow::ApplyShowRes> ArtShowProvider::ApplyDetail(const CallContext&, ::ArtShow::ApplyShowReq& req) {
  if (req.applyuid().empty()) return Fail(kInvalidID);
  auto detail = service::ShowApplyDetail(req.applyuid());
  if (!detail) return Fail("查询失败");
  return std::move(*detail);
}

}  // namespace artshow::controller
