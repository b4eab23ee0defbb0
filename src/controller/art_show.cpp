/*
 * Answers the package calls of the provider. Each method runs its request check first and stops
 * there on failure, then hands the request, mostly turned into a plain query or command, to the
 * service layer together with a pool view made by Db(call), and fills the reply message from the
 * result. Failures leave in two ways: unchanged through Fail, or through Reported with one of the
 * fixed texts of caller_texts.h, so the form chosen in a method decides what its callers read.
 */
#include <cstdint>
#include <utility>

#include "controller/art_show_provider.h"
#include "controller/caller_texts.h"
#include "controller/commands.h"
#include "controller/queries.h"
#include "model/status.h"
#include "serializer/art_show.h"
#include "serializer/artwork_price.h"
#include "service/art_show.h"

namespace artshow::controller {
namespace {

// The status ShowListWithApply lists when the request names none.
constexpr std::int32_t kDefaultApplyStatus = model::ToNumber(model::ApplyStatus::kListed);

// A listing's reply, or the fixed text of a failed query.
Result<::ArtShow::ShowListRes> ShowListResult(const Result<service::ShowListing>& listing) {
  // The listing may be dereferenced only after this test. ShowList, ShowListWithRel and
  // ShowListWithApply all end here, so a changed text or field changes the three replies together.
  if (!listing) return Fail(Reported(listing.error(), kQueryFailed));
  ::ArtShow::ShowListRes res;
  // The total is the one the page carries, not a count of the rows written to data below, so the
  // two may differ.
  res.set_total(listing->page.total);
  res.set_totalartistnum(listing->total_artist_num);
  res.set_totalpackagenum(listing->total_package_num);
  serializer::BuildShowDetailMessages(listing->page.rows, res.mutable_data());
  return res;
}

}  // namespace

// --- creation and update -----------------------------------------------------

Result<::ArtShow::SaveShowRes> ArtShowProvider::CreateShow(const CallContext& call, ::ArtShow::SaveShowReq& req) {
  if (auto ok = CheckCreateShow(req, limits_); !ok) return Fail(ok.error());
  // The operation's own texts ("画展包名已存在", ...) reach the caller as they are.
  auto created = service::CreateArtShowWithArtworkPrice(Db(call), ToPackageCreation(req));
  if (!created) return Fail(created.error());
  ::ArtShow::SaveShowRes res;
  res.set_msg(kCreated);
  // The service hands back the UID of the new package, and the caller learns it from this field.
  res.set_showuid(*created);
  return res;
}

Result<::ArtShow::SaveShowRes> ArtShowProvider::UpdateShow(const CallContext& call, ::ArtShow::SaveShowReq& req) {
  if (auto ok = CheckUpdateShow(req, limits_); !ok) return Fail(ok.error());
  // The status change is judged before the artworks are checked, so a request that fails both is
  // answered with the status error. That error goes out as the service gave it, unlike a failed
  // update further down. Each of the two service calls gets its own CallPool, both made from the
  // same call deadline.
  if (auto allowed = service::CheckStatusChange(Db(call), req.showuid(), req.isshow()); !allowed)
    return Fail(allowed.error());
  if (auto ok = CheckUpdateShowArtworks(req); !ok) return Fail(ok.error());

  // The detailed reason would only reach a reply that a failed call does not
  // deliver; the caller reads the fixed text.
  auto updated = service::UpdateArtShowWithArtworkPrice(Db(call), ToPackageUpdate(req));
  if (!updated) return Fail(Reported(updated.error(), kUpdateFailed));
  ::ArtShow::SaveShowRes res;
  res.set_msg(kUpdated);
  res.set_showuid(*updated);
  return res;
}

// --- removal and cancellation ------------------------------------------------

Result<::ArtShow::CommonRes> ArtShowProvider::DelShow(const CallContext& call, ::ArtShow::DelShowReq& req) {
  if (auto ok = CheckDelShow(req, limits_); !ok) return Fail(ok.error());
  // A failure goes out as DelArtShow worded it, so a text changed in the service changes what
  // callers read here. CancelShow, by contrast, puts kDeleteFailed in place of the cause.
  if (auto removed = service::DelArtShow(Db(call), ToList(req.showuid())); !removed) return Fail(removed.error());
  ::ArtShow::CommonRes res;
  res.set_msg(kDeleted);
  return res;
}

Result<::ArtShow::CommonRes> ArtShowProvider::CancelShow(const CallContext& call, ::ArtShow::CancelShowReq& req) {
  if (auto ok = CheckCancelShow(req, limits_); !ok) return Fail(ok.error());
  if (auto cancelled = service::CancelShow(Db(call), ToList(req.showuid())); !cancelled)
    return Fail(Reported(cancelled.error(), kDeleteFailed));
  ::ArtShow::CommonRes res;
  res.set_msg(kDeleted);
  return res;
}

// --- listings ----------------------------------------------------------------

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowList(const CallContext& call, ::ArtShow::ShowListReq& req) {
  if (auto ok = CheckShowList(req, limits_); !ok) return Fail(ok.error());
  // An empty status list is passed on as it is; only ShowListWithApply fills in a default.
  return ShowListResult(service::ArtShowList(Db(call), ToShowListQuery(req)));
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithRel(const CallContext& call, ::ArtShow::ShowListReq& req) {
  if (auto ok = CheckShowListWithRel(req, limits_); !ok) return Fail(ok.error());
  return ShowListResult(service::ArtShowListWithRel(Db(call), ToShowListQuery(req)));
}

Result<::ArtShow::ShowListRes> ArtShowProvider::ShowListWithApply(const CallContext& call, ::ArtShow::ShowListReq& req) {
  if (auto ok = CheckShowListWithApply(req, limits_); !ok) return Fail(ok.error());
  dao::ShowListQuery query = ToShowListQuery(req);
  // The default applies only when the list is empty and is never added to statuses the caller
  // named: no isshow entries become a list holding kDefaultApplyStatus alone, while two given
  // entries stay those two. It has to be in place before the service call, which is why the query
  // is a local that can still be changed.
  if (query.statuses.empty()) query.statuses.push_back(kDefaultApplyStatus);
  return ShowListResult(service::ArtShowListWithApply(Db(call), query));
}

Result<::ArtShow::ShowListForArtworkRes> ArtShowProvider::ShowListForArtwork(const CallContext& call,
                                                                             ::ArtShow::ShowListForArtworkReq& req) {
  if (auto ok = CheckShowListForArtwork(req, limits_); !ok) return Fail(ok.error());
  auto page = service::QueryArtShowForArtwork(Db(call), ToArtistShowsQuery(req));
  // This reply is a message type of its own and gets no artist or package totals here, so it is
  // built in place instead of through ShowListResult; a failed query still reads the same to
  // callers.
  if (!page) return Fail(Reported(page.error(), kQueryFailed));
  ::ArtShow::ShowListForArtworkRes res;
  res.set_total(page->total);
  serializer::BuildShowDetailMessages(page->rows, res.mutable_data());
  return res;
}

// --- details, counters and status --------------------------------------------

Result<::ArtShow::ShowDetailRes> ArtShowProvider::ShowDetail(const CallContext& call, ::ArtShow::ShowDetailReq& req) {
  if (auto ok = CheckShowDetail(req, limits_); !ok) return Fail(ok.error());
  auto rows = service::ShowDetail(Db(call), ToShowRelDetailQuery(req));
  // An empty result is not a failure: it passes this test as long as the service reports success,
  // and the reply then goes out with whatever the serializer makes of no rows.
  if (!rows) return Fail(Reported(rows.error(), kQueryFailed));
  ::ArtShow::ShowDetailRes res;
  serializer::BuildShowDetailMessages(*rows, res.mutable_data());
  return res;
}

Result<::ArtShow::ShowArtworkDetailRes> ArtShowProvider::ShowArtworkInfo(const CallContext& call,
                                                                         ::ArtShow::ArtworkDetailReq& req) {
  if (auto ok = CheckShowArtworkInfo(req, limits_); !ok) return Fail(ok.error());
  auto artworks = service::ShowArtworkInfo(Db(call), req.showuid());
  if (!artworks) return Fail(Reported(artworks.error(), kQueryFailed));
  return serializer::BuildShowArtworkDetailResMessage(*artworks);
}

Result<::ArtShow::ShowStatisticalInfoRes> ArtShowProvider::ShowStatisticalInfo(const CallContext& call,
                                                                               ::ArtShow::ShowStatisticalInfoReq& req) {
  if (auto ok = CheckShowStatisticalInfo(req, limits_); !ok) return Fail(ok.error());
  auto counters = service::ShowStatisticalInfo(Db(call), req.isshow());
  if (!counters) return Fail(Reported(counters.error(), kStatisticsFailed));
  ::ArtShow::ShowStatisticalInfoRes res;
  ::ArtShow::ShowStatisticalInfoRes::Num* num = res.mutable_data();
  // The mutable_data call above has already created the nested message inside res, so data is
  // present in the reply even when all five counters are zero. The pointer belongs to res and must
  // not be used once res is gone.
  num->set_artistnum(counters->artist_num);
  num->set_packagenum(counters->package_num);
  num->set_totalnum(counters->total_num);
  num->set_notshownum(counters->not_show_num);
  num->set_showhisnum(counters->show_his_num);
  return res;
}

Result<::ArtShow::ShowStatusRes> ArtShowProvider::QueryShowStatus(const CallContext& call, ::ArtShow::ShowStatusReq& req) {
  if (auto ok = CheckQueryShowStatus(req, limits_); !ok) return Fail(ok.error());
  auto rows = service::QueryShowStatus(Db(call), ToList(req.showuid()));
  if (!rows) return Fail(Reported(rows.error(), kQueryFailed));
  return serializer::BuildShowStatusResMessage(*rows);
}

}  // namespace artshow::controller
