// Applications: request checks, the business operation, and the fixed texts
// of failures.
#include "controller/art_show_provider.h"
#include "controller/caller_texts.h"
#include "controller/commands.h"
#include "controller/queries.h"
#include "serializer/art_show.h"
#include "serializer/show_apply.h"
#include "service/show_apply.h"

namespace artshow::controller {

Result<::ArtShow::SaveApplyRes> ArtShowProvider::CreateApply(const CallContext& call, ::ArtShow::SaveApplyReq& req) {
  // The check's error goes out directly, not through Reported, so the caller reads which field is
  // missing instead of the general kCreateFailed.
  if (auto ok = CheckCreateApply(req, limits_); !ok) return Fail(ok.error());
  auto created = service::CreateShowApply(Db(call), serializer::BuildShowApplyRecord(req));
  if (!created) return Fail(Reported(created.error(), kCreateFailed));
  ::ArtShow::SaveApplyRes res;
  res.set_msg("创建成功");
  // The service returns the application's UID, which can be read only after the failure test
  // above; reading the value of a failed result would be an error.
  res.set_applyuid(*created);
  return res;
}

Result<::ArtShow::SaveApplyRes> ArtShowProvider::UpdateApply(const CallContext& call, ::ArtShow::SaveApplyReq& req) {
  if (auto ok = CheckUpdateApply(req, limits_); !ok) return Fail(ok.error());
  // ToApplyChange turns the request into one change, so the application and its links go to the
  // service in a single call. Its failure is reported once, with no separate answer for the links.
  auto updated = service::UpdateShowApplyWithShowRel(Db(call), ToApplyChange(req), console_);
  if (!updated) return Fail(Reported(updated.error(), kUpdateFailed));
  ::ArtShow::SaveApplyRes res;
  res.set_msg("更新成功");
  res.set_applyuid(*updated);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::UpdateApplyStatus(const CallContext& call,
                                                                ::ArtShow::UpdateApplyStatusReq& req) {
  if (auto ok = CheckUpdateApplyStatus(req, limits_); !ok) return Fail(ok.error());
  // The result is needed only for its failure, so it lives inside the if; CommonRes carries a
  // message and no UID.
  if (auto updated = service::UpdateShowApplyStatus(Db(call), ToApplyStatusChange(req)); !updated) {
    return Fail(Reported(updated.error(), kUpdateFailed));
  }
  ::ArtShow::CommonRes res;
  res.set_msg("更新成功");
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::DelApply(const CallContext& call, ::ArtShow::DelApplyReq& req) {
  if (auto ok = CheckDelApply(req, limits_); !ok) return Fail(ok.error());
  // CheckDelApply must come first: it keeps an empty list and empty UIDs from reaching this call.
  if (auto deleted = service::DelApplyRelByApplyUID(Db(call), ToList(req.applyuid())); !deleted) {
    return Fail(Reported(deleted.error(), kDeleteFailed));
  }
  ::ArtShow::CommonRes res;
  res.set_msg("删除成功");
  return res;
}

Result<::ArtShow::ApplyListRes> ArtShowProvider::ApplyList(const CallContext& call, ::ArtShow::ApplyListReq& req) {
  if (auto ok = CheckApplyList(req, limits_); !ok) return Fail(ok.error());
  auto page = service::ShowApplyList(Db(call), ToApplyListQuery(req));
  if (!page) return Fail(Reported(page.error(), kQueryFailed));
  ::ArtShow::ApplyListRes res;
  // The total is the service's own count, not the number of rows sent: a page of 10 rows can come
  // with a total of 25.
  res.set_total(page->total);
  // Reserve takes an int and only makes room; the field's size stays 0 until add_data appends a
  // message per row, in the order of the page.
  res.mutable_data()->Reserve(static_cast<int>(page->rows.size()));
  for (const model::ShowApply& record : page->rows) *res.add_data() = serializer::BuildApplyDetailMessage(record);
  return res;
}

Result<::ArtShow::ApplyShowRes> ArtShowProvider::ApplyDetail(const CallContext& call, ::ArtShow::ApplyShowReq& req) {
  if (auto ok = CheckApplyDetail(req, limits_); !ok) return Fail(ok.error());
  auto detail = service::ShowApplyDetail(Db(call), req.applyuid());
  // The response is built only after this test, so a failed read never sends a half-filled answer.
  if (!detail) return Fail(Reported(detail.error(), kQueryFailed));
  ::ArtShow::ApplyShowRes res;
  *res.mutable_apply() = serializer::BuildApplyDetailMessage(detail->apply);
  // This fills the response's own list in place. It must run before the console line, which is
  // made from res.show() and would otherwise describe no packages.
  serializer::BuildShowDetailMessages(detail->shows, res.mutable_show());
  // The packages on the console, one line per call.
  console_.Out(serializer::ShowDetailsLine(res.show()) + '\n');
  return res;
}

}  // namespace artshow::controller
