#pragma once
// Builders between artwork messages and artwork-price records, and the
// reading of an artwork's reward text as a number.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/artwork_price.h"
#include "pb/artshow.pb.h"

namespace artshow::serializer {

// Records for the artworks of a new package, one per entry in entry order:
// ArtworkPriceUID, Tfnum and the artwork fields (ArtworkUID, ArtworkName,
// ArtistName, SmallPic, Length, Width, Ruler) from the entry; ShowUID is
// `show_uid`, or the entry's own when `show_uid` is empty. Every amount is 0,
// Reward and SaleAddress are empty.
std::vector<model::ArtworkPrice> BuildArtworkRecords(
    const google::protobuf::RepeatedPtrField<::ArtShow::ArtworkDetail>& entries, const std::string& show_uid);

// The record of an artwork added to an existing package: as BuildArtworkRecords
// but with neither ArtworkPriceUID nor Tfnum (both stay empty).
model::ArtworkPrice BuildArtworkRecord(const ::ArtShow::ArtworkDetail& entry, const std::string& show_uid);

// Appends one ArtworkPriceDetail per record, in record order, to `out` (for
// example a reply's mutable_data()). ArtistPrice, FloatPrice and the common
// columns are not carried.
void BuildArtworkMessages(const std::vector<model::ArtworkPrice>& records,
                          google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail>* out);
// The same as a new list.
google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail> BuildArtworkMessages(
    const std::vector<model::ArtworkPrice>& records);

// The price shares of one artwork: Data holds Price, RulerPrice, ArtworkPrice,
// MarketPrice, CopyrightPrice and the reward read by ParseReward; Msg is empty.
// The reply of ShowArtworkInfo: one ArtworkPriceDetail per record.
::ArtShow::ShowArtworkDetailRes BuildShowArtworkDetailResMessage(const std::vector<model::ArtworkPrice>& records);

::ArtShow::ArtworkPriceRes BuildArtworkPriceMessage(const model::ArtworkPrice& record);

}  // namespace artshow::serializer
