/*
 * Judges requests by their content alone and decides which failure text a caller gets to see. The
 * checks that bound a list measure it with AtMost before anything else, so their loops over
 * entries only run on lists within the limit. The first failure ends a check, so the order of the
 * tests is the order in which faults are reported. Reported works at the other end of a call: it
 * takes the error of an operation and either passes it on or puts a fixed text over it.
 */
#include "controller/request_checks.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

namespace artshow::controller {
namespace {

// These names only go into the refusal text; the numbers compared come from RequestLimits. A
// setting that is renamed must be renamed here too, or the message names the wrong key.
constexpr std::string_view kArtworksLimit = "dubbo.limits.max-artworks";
constexpr std::string_view kIdsLimit = "dubbo.limits.max-list-ids";
constexpr std::string_view kStatusesLimit = "dubbo.limits.max-statuses";

// Refuses a list longer than its limit, naming the field and the setting.
template <class List>
Status AtMost(const List& list, std::size_t limit, std::string_view field, std::string_view setting) {
  // A repeated field gives its size as an int, so it is cast for the comparison with the unsigned
  // limit. A list exactly at its limit passes: with a limit of 100, 100 entries give Ok and 101
  // are refused.
  const auto size = static_cast<std::size_t>(list.size());
  if (size <= limit) return Ok();
  return Fail(Error(std::string(field) + " has " + std::to_string(size) + " entries; the limit " +
                        std::string(setting) + " is " + std::to_string(limit),
                    ErrorCode::kInvalidArgument));
}

// The first failing status of a sequence of checks.
template <class... Checks>
Status First(const Checks&... checks) {
  // The fold runs left to right and assigns only while out still holds a success, so a later Ok
  // cannot overwrite an earlier failure. The arguments are evaluated before the call, so the later
  // checks are computed even when the first has failed; a check that relies on an earlier one does
  // not belong here.
  Status out = Ok();
  ((out ? (out = checks, 0) : 0), ...);
  return out;
}

// Each list has the limit to itself: with max_artworks at 50, 50 entries in Artwork and 50 in
// DelArtwork pass together. When both are too long, only Artwork is named.
Status ArtworkLists(const ::ArtShow::SaveShowReq& req, const RequestLimits& limits) {
  return First(AtMost(req.artwork(), limits.max_artworks, "SaveShowReq.Artwork", kArtworksLimit),
               AtMost(req.delartwork(), limits.max_artworks, "SaveShowReq.DelArtwork", kArtworksLimit));
}

Status LinkLists(const ::ArtShow::SaveApplyReq& req, const RequestLimits& limits) {
  return First(AtMost(req.rel(), limits.max_list_ids, "SaveApplyReq.Rel", kIdsLimit),
               AtMost(req.delrel(), limits.max_list_ids, "SaveApplyReq.DelRel", kIdsLimit));
}

Status Statuses(const ::ArtShow::ShowListReq& req, const RequestLimits& limits) {
  return AtMost(req.isshow(), limits.max_statuses, "ShowListReq.IsShow", kStatusesLimit);
}

// A ruler of 0 passes, and so does a request without artworks, since any_of is false for an empty
// list.
bool HasNegativeRuler(const ::ArtShow::SaveShowReq& req) {
  return std::ranges::any_of(req.artwork(), [](const ::ArtShow::ArtworkDetail& a) { return a.ruler() < 0; });
}

// An empty identifier names no record: a list holding one is refused rather
// than letting a lookup drop its condition and match every row.
bool AnyEmpty(const google::protobuf::RepeatedPtrField<std::string>& uids) {
  return std::ranges::any_of(uids, [](const std::string& uid) { return uid.empty(); });
}

// Refuses a list that names one stored artwork row twice: its amounts would
// be counted twice and the stored prices no longer add up to the package's.
template <class Entries>
Status EachArtworkOnce(const Entries& entries, std::string_view field) {
  // The views point into the strings of entries, which stay unchanged during the loop, so no UID
  // is copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries) {
    const std::string& uid = entry.artworkpriceuid();
    if (uid.empty()) continue;  // a new artwork
    // The second member of insert's result is false when the UID was already in the set. For the
    // UIDs p1, empty, empty, p1 the empty ones are skipped and the fourth entry is refused.
    if (!seen.insert(uid).second) {
      return Fail(Error(std::string(field) + " names ArtworkPriceUID \"" + uid + "\" more than once",
                        ErrorCode::kInvalidArgument));
    }
  }
  return Ok();
}

}  // namespace

// A request that lacks both name and time gets kNoShowName, as the name is tested first. The ruler
// test walks the artworks and comes last.
Status CheckCreateShow(const ::ArtShow::SaveShowReq& req, const RequestLimits& limits) {
  if (auto ok = ArtworkLists(req, limits); !ok) return ok;
  if (req.showname().empty()) return Fail(kNoShowName);
  if (req.createtime().empty()) return Fail(kNoCreateTime);
  if (req.showseq().empty()) return Fail(kNoArtistNumber);  // the artist's number travels in ShowSeq
  if (HasNegativeRuler(req)) return Fail(kBadArtworkRuler);
  return Ok();
}

// Name, time and artist number may be empty here, unlike in CheckCreateShow. The rulers are left
// to CheckUpdateShowArtworks, so an Ok from this function says nothing about them.
Status CheckUpdateShow(const ::ArtShow::SaveShowReq& req, const RequestLimits& limits) {
  if (auto ok = ArtworkLists(req, limits); !ok) return ok;
  if (auto ok = EachArtworkOnce(req.artwork(), "SaveShowReq.Artwork"); !ok) return ok;
  if (req.showuid().empty()) return Fail(kNoRecordID);
  return Ok();
}

// Takes no limits and does not measure the list itself; it relies on CheckUpdateShow having run on
// the same request.
Status CheckUpdateShowArtworks(const ::ArtShow::SaveShowReq& req) {
  if (HasNegativeRuler(req)) return Fail(kBadArtworkRuler);
  return Ok();
}

Status CheckDelShow(const ::ArtShow::DelShowReq& req, const RequestLimits& limits) {
  if (auto ok = AtMost(req.showuid(), limits.max_list_ids, "DelShowReq.ShowUID", kIdsLimit); !ok) return ok;
  if (req.showuid().empty()) return Fail(kNoRecordID);
  return Ok();
}

// An empty list passes here, while CheckDelShow refuses one.
Status CheckCancelShow(const ::ArtShow::CancelShowReq& req, const RequestLimits& limits) {
  return AtMost(req.showuid(), limits.max_list_ids, "CancelShowReq.ShowUID", kIdsLimit);
}

Status CheckShowList(const ::ArtShow::ShowListReq& req, const RequestLimits& limits) { return Statuses(req, limits); }

// Shares the status limit with CheckShowList and CheckShowListWithApply, so a change to Statuses
// affects all three listings.
Status CheckShowListWithRel(const ::ArtShow::ShowListReq& req, const RequestLimits& limits) {
  return Statuses(req, limits);
}

Status CheckShowListWithApply(const ::ArtShow::ShowListReq& req, const RequestLimits& limits) {
  return Statuses(req, limits);
}

Status CheckShowListForArtwork(const ::ArtShow::ShowListForArtworkReq&, const RequestLimits&) { return Ok(); }

Status CheckShowDetail(const ::ArtShow::ShowDetailReq& req, const RequestLimits& limits) {
  return AtMost(req.showuid(), limits.max_list_ids, "ShowDetailReq.ShowUID", kIdsLimit);
}

Status CheckShowArtworkInfo(const ::ArtShow::ArtworkDetailReq&, const RequestLimits&) { return Ok(); }

Status CheckShowStatisticalInfo(const ::ArtShow::ShowStatisticalInfoReq&, const RequestLimits&) { return Ok(); }

// An empty list is answered with kBadParameter here, not with kNoRecordID as in CheckDelShow.
Status CheckQueryShowStatus(const ::ArtShow::ShowStatusReq& req, const RequestLimits& limits) {
  if (auto ok = AtMost(req.showuid(), limits.max_list_ids, "ShowStatusReq.ShowUID", kIdsLimit); !ok) return ok;
  if (req.showuid().empty()) return Fail(kBadParameter);
  return Ok();
}

Status CheckArtworkPrice(const ::ArtShow::ArtworkPriceReq& req, const RequestLimits&) {
  if (req.artworkuid().empty()) return Fail(kNoRecordID);
  return Ok();
}

Status CheckArtworkPriceList(const ::ArtShow::ShowDetailReq& req, const RequestLimits& limits) {
  if (auto ok = AtMost(req.showuid(), limits.max_list_ids, "ShowDetailReq.ShowUID", kIdsLimit); !ok) return ok;
  // A single UID always passes, even an empty one; a longer list needs a
  // last UID, since only the last one is used.
  const auto& uids = req.showuid();
  // The emptiness test must stay before Get, which would otherwise be asked for index -1. No UIDs,
  // or "a" followed by an empty one, fail; an empty one followed by "a" passes.
  if (uids.size() != 1 && (uids.empty() || uids.Get(uids.size() - 1).empty())) return Fail(kQueryFailed);
  return Ok();
}

// The empty list is refused before EachArtworkOnce, which would return Ok for it. Entries with an
// empty ArtworkPriceUID are not compared with each other.
Status CheckUpdateArtworkReward(const ::ArtShow::UpdateArtworkRewardReq& req, const RequestLimits& limits) {
  if (auto ok = AtMost(req.data(), limits.max_list_ids, "UpdateArtworkRewardReq.data", kIdsLimit); !ok) return ok;
  if (req.data().empty()) return Fail(kBadParameter);
  return EachArtworkOnce(req.data(), "UpdateArtworkRewardReq.data");
}

Status CheckUpdateArtworkSaleAddress(const ::ArtShow::UpdateArtworkSaleAddressReq& req, const RequestLimits& limits) {
  if (auto ok = AtMost(req.data(), limits.max_list_ids, "UpdateArtworkSaleAddressReq.data", kIdsLimit); !ok) {
    return ok;
  }
  if (req.data().empty()) return Fail(kBadParameter);
  return Ok();
}

Status CheckCreateApply(const ::ArtShow::SaveApplyReq& req, const RequestLimits& limits) {
  if (auto ok = LinkLists(req, limits); !ok) return ok;
  if (req.applicant().empty()) return Fail(kNoApplicant);
  if (req.applytime().empty()) return Fail(kNoCreateTime);
  return Ok();
}

// Both link lists may be empty, in which case the loops do nothing and ApplyUID alone decides.
Status CheckUpdateApply(const ::ArtShow::SaveApplyReq& req, const RequestLimits& limits) {
  if (auto ok = LinkLists(req, limits); !ok) return ok;
  if (req.applyuid().empty()) return Fail(kNoRecordID);
  // A link entry names its package; a removal names the link and the
  // package it releases. Without them the lookups would match other links.
  for (const ::ArtShow::ShowRel& rel : req.rel()) {
    if (rel.showuid().empty()) return Fail(kNoRecordID);
  }
  for (const ::ArtShow::DelShowRel& del : req.delrel()) {
    if (del.showreluid().empty() || del.showuid().empty()) return Fail(kNoRecordID);
  }
  return Ok();
}

Status CheckUpdateApplyStatus(const ::ArtShow::UpdateApplyStatusReq& req, const RequestLimits&) {
  if (req.applyuid().empty()) return Fail(kNoRecordID);
  return Ok();
}

Status CheckDelApply(const ::ArtShow::DelApplyReq& req, const RequestLimits& limits) {
  if (auto ok = AtMost(req.applyuid(), limits.max_list_ids, "DelApplyReq.ApplyUID", kIdsLimit); !ok) return ok;
  // Both tests are needed: AnyEmpty is false for a list without entries, so the list's own empty()
  // has to catch that case.
  if (req.applyuid().empty() || AnyEmpty(req.applyuid())) return Fail(kNoRecordID);
  return Ok();
}

Status CheckApplyList(const ::ArtShow::ApplyListReq&, const RequestLimits&) { return Ok(); }

Status CheckApplyDetail(const ::ArtShow::ApplyShowReq& req, const RequestLimits&) {
  if (req.applyuid().empty()) return Fail(kNoRecordID);
  return Ok();
}

Status CheckQuerySaleAddress(const ::ArtShow::SaleAddressReq&, const RequestLimits&) { return Ok(); }

// The unknown outcome is tested apart from the code, so an error carrying that mark keeps its own
// text whatever its code is. Failures of the Check functions don't need this step; they already
// hold the text meant for the caller.
Error Reported(const Error& cause, const char* fixed_text) {
  if (cause.code == ErrorCode::kInvalidArgument || cause.code == ErrorCode::kResourceExhausted ||
      cause.code == ErrorCode::kDeadlineExceeded || cause.outcome_unknown) {
    return cause;
  }
  return WithCallerText(cause, fixed_text);
}

}  // namespace artshow::controller
