#pragma once
// The statuses that the business rules name. The values are those of the
// wire (SaveShowReq.IsShow, SaveApplyReq.Status) and of the columns
// (art_show.is_show, show_apply.status); records and requests keep them as
// plain numbers because callers may store any other value too.
#include <cstdint>
#include <utility>

namespace artshow::model {

// art_show.is_show
enum class PackageStatus : std::int8_t {
  kNotShown = 1,  // may not be set again once the package is linked
  kReleased = 2,  // out of a show again (CancelShow, a removed link)
  kInShow = 3,    // linked to an application, or its artworks given sale
                  // addresses; this and above may not be removed
  kRewarded = 4,  // its artworks given rewards
};

// show_apply.status
enum class ApplyStatus : std::int8_t {
  kFiled = 1,   // what CreateApply stores
  kListed = 2,  // what the application listings show when asked for none
};

template <class Status>
constexpr auto ToNumber(Status status) {
  return std::to_underlying(status);
}

}  // namespace artshow::model
