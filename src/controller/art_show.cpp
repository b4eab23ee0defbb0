#include <algorithm>
#include <cstdint>
#include <utility>

#include "controller/art_show_provider.h"
#include "service/art_show.h"

namespace artshow::controller {
namespace {

// Failure texts of the package methods.
constexpr const char* kNoShowName = "画展包名缺失";
constexpr const char* kNoCreateTime = "生成时间缺失";
constexpr const char* kNoArtistNumber = "无效的画家编号";
constexpr const char* kNoRecordID = "无效的记录ID";
constexpr const char* kShowLinked = "画展包已被使用";
constexpr const char* kBadArtworkRuler = "画作尺寸无效";
constexpr const char* kUpdateFailed = "更新失败";
constexpr const char* kDeleteFailed = "删除错误";
constexpr const char* kQueryFailed = "查询失败";
constexpr const char* kStatisticsFailed = "统计错误";
constexpr const char* kBadParameter = "参数错误";

constexpr const char* kCreated = "创建成功";
constexpr const char* kUpdated = "更新成功";
constexpr const char* kDeleted = "删除成功";

// Status a request asks for when it wants a package back to "not shown";
// refused while the package is linked into an application.
constexpr std::int32_t kStatusNotShown = 1;
// The status ShowListWithApply lists when the request names none.
constexpr std::int32_t kDefaultApplyStatus = 2;

// Paging defaults of the listings: page 0 is the first page, page size 0 is
// 10. Negative values go on as they are.
template <class Req>
void DefaultPaging(Req& req) {
  if (req.page() == 0) req.set_page(1);
  if (req.pagesize() == 0) req.set_pagesize(10);
}

// The allocation is defined for artwork rulers of 0 and more only.
bool HasNegativeRuler(const ::ArtShow::SaveShowReq& req) {
  return std::any_of(req.artwork().begin(), req.artwork().end(),
                     [](const ::ArtShow::ArtworkDetail& a) { return a.ruler() < 0; });
}

}  // namespace

// --- creation and update -----------------------------------------------------

Result<::ArtShow::SaveShowRes> ArtShowProvider::CreateShow(const CallContext&, ::ArtShow::SaveShowReq& req) {
  if (req.showname().empty()) return Fail(kNoShowName);
  if (req.createtime().empty()) return Fail(kNoCreateTime);
  if (req.showseq().empty()) return Fail(kNoArtistNumber);  // the artist's number travels in ShowSeq
  if (HasNegativeRuler(req)) return Fail(kBadArtworkRuler);

  auto created = service::CreateArtShowWithArtworkPrice(req);
  if (!created) return Fail(created.error().message);
  ::ArtShow::SaveShowRes res;
  res.set_msg(kCreated);
  res.set_showuid(*created);
  return res;
}

Result<::ArtShow::SaveShowRes> ArtShowProvider::UpdateShow(const CallContext&, ::ArtShow::SaveShowReq& req) {
  if (req.showuid().empty()) return Fail(kNoRecordID);
  if (req.isshow() == kStatusNotShown) {
    auto link = service::QueryShowRel_showUID(req.showuid());
    if (!link) return Fail(link.error().message);
    if (link->ID != 0) return Fail(kShowLinked);
  }
  if (HasNegativeRuler(req)) return Fail(kBadArtworkRuler);

  // The detailed reason would only reach a reply that a failed call does not
  // deliver; the caller reads the fixed text.
  auto updated = service::UpdateArtShowWithArtworkPrice(req);
  if (!updated) return Fail(kUpdateFailed);
  ::ArtShow::SaveShowRes res;
  res.set_msg(kUpdated);
  res.set_showuid(*updated);
  return res;
}

// --- removal and cancellation ------------------------------------------------

Result<::ArtShow::CommonRes> ArtShowProvider::DelShow(const CallContext&, ::ArtShow::DelShowReq& req) {
  if (req.showuid().empty()) return Fail(kNoRecordID);
  if (auto removed = service::DelArtShow(req); !removed) return Fail(removed.error().message);
  ::ArtShow::CommonRes res;
  res.set_msg(kDeleted);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::CancelShow(const CallContext&, ::ArtShow::CancelShowReq& req) {
  if (auto cancelled = service::CancelShow(req); !cancelled) return Fail(kDeleteFailed);
  ::ArtShow::CommonRes res;
  res.set_msg(kDeleted);
  return res;
}

// --- listings ----------------------------------------------------------------

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowList(const CallContext&, ::ArtShow::ShowListReq& req) {
  DefaultPaging(req);
  auto res = service::ArtShowList(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithRel(const CallContext&, ::ArtShow::ShowListReq& req) {
  DefaultPaging(req);
  auto res = service::ArtShowListWithRel(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithApply(const CallContext&, ::ArtShow::ShowListReq& req) {
  DefaultPaging(req);
  if (req.isshow().empty()) req.add_isshow(kDefaultApplyStatus);
  auto res = service::ArtShowListWithApply(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

Result<::ArtShow::ShowListForArtworkRes> ArtShowProvider::ShowListForArtwork(const CallContext&,
                                                                             ::ArtShow::ShowListForArtworkReq& req) {
  DefaultPaging(req);
  auto res = service::QueryArtShowForArtwork(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

// --- details, counters and status --------------------------------------------

Result<::ArtShow::ShowDetailRes> ArtShowProvider::ShowDetail(const CallContext&, ::ArtShow::ShowDetailReq& req) {
  auto res = service::ShowDetail(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

Result<::ArtShow::ShowArtworkDetailRes> ArtShowProvider::ShowArtworkInfo(const CallContext&,
                                                                         ::ArtShow::ArtworkDetailReq& req) {
  auto res = service::ShowArtworkInfo(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

Result<::ArtShow::ShowStatisticalInfoRes> ArtShowProvider::ShowStatisticalInfo(
    const CallContext&, ::ArtShow::ShowStatisticalInfoReq& req) {
  auto num = service::ShowStatisticalInfo(req);
  if (!num) return Fail(kStatisticsFailed);
  ::ArtShow::ShowStatisticalInfoRes res;
  *res.mutable_data() = std::move(*num);
  return res;
}

Result<::ArtShow::ShowStatusRes> ArtShowProvider::QueryShowStatus(const CallContext&, ::ArtShow::ShowStatusReq& req) {
  if (req.showuid().empty()) return Fail(kBadParameter);
  auto res = service::QueryShowStatus(req);
  if (!res) return Fail(kQueryFailed);
  return res;
}

}  // namespace artshow::controller
