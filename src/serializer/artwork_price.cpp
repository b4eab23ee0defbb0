#include "serializer/artwork_price.h"

#include <limits>

namespace artshow::serializer {

namespace {

// Everything but the package, the record UID and Tfnum, which differ between
// a new package and an update.
model::ArtworkPrice ArtworkFromEntry(const ::ArtShow::ArtworkDetail& entry, const std::string& show_uid) {
  model::ArtworkPrice record;
  record.ShowUID = show_uid.empty() ? entry.showuid() : show_uid;
  record.ArtworkUID = entry.artworkuid();
  record.ArtworkName = entry.artworkname();
  record.ArtistName = entry.artistname();
  record.SmallPic = entry.smallpic();
  record.Length = entry.length();
  record.Width = entry.width();
  record.Ruler = entry.ruler();
  return record;
}

void FillArtworkPriceDetail(const model::ArtworkPrice& record, ::ArtShow::ArtworkPriceDetail* out) {
  out->set_artworkpriceuid(record.ArtworkPriceUID);
  out->set_showuid(record.ShowUID);
  out->set_artworkuid(record.ArtworkUID);
  out->set_artworkname(record.ArtworkName);
  out->set_artistname(record.ArtistName);
  out->set_length(record.Length);
  out->set_width(record.Width);
  out->set_ruler(record.Ruler);
  out->set_smallpic(record.SmallPic);
  out->set_price(record.Price);
  out->set_rulerprice(record.RulerPrice);
  out->set_artworkprice(record.ArtworkPrice);
  out->set_marketprice(record.MarketPrice);
  out->set_copyrightprice(record.CopyrightPrice);
  out->set_tfnum(record.Tfnum);
  out->set_reward(record.Reward);
  out->set_saleaddress(record.SaleAddress);
}

}  // namespace

std::vector<model::ArtworkPrice> BuildArtworkRecords(
    const google::protobuf::RepeatedPtrField<::ArtShow::ArtworkDetail>& entries, const std::string& show_uid) {
  std::vector<model::ArtworkPrice> records;
  records.reserve(static_cast<std::size_t>(entries.size()));
  for (const ::ArtShow::ArtworkDetail& entry : entries) {
    model::ArtworkPrice& record = records.emplace_back(ArtworkFromEntry(entry, show_uid));
    record.ArtworkPriceUID = entry.artworkpriceuid();
    record.Tfnum = entry.tfnum();
  }
  return records;
}

model::ArtworkPrice BuildArtworkRecord(const ::ArtShow::ArtworkDetail& entry, const std::string& show_uid) {
  return ArtworkFromEntry(entry, show_uid);
}

void BuildArtworkMessages(const std::vector<model::ArtworkPrice>& records,
                          google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail>* out) {
  out->Reserve(out->size() + static_cast<int>(records.size()));
  for (const model::ArtworkPrice& record : records) FillArtworkPriceDetail(record, out->Add());
}

google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail> BuildArtworkMessages(
    const std::vector<model::ArtworkPrice>& records) {
  google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail> list;
  BuildArtworkMessages(records, &list);
  return list;
}

::ArtShow::ArtworkPriceRes BuildArtworkPriceMessage(const model::ArtworkPrice& record) {
  ::ArtShow::ArtworkPriceRes res;
  ::ArtShow::ArtworkPriceRes_PriceInfo* info = res.mutable_data();
  info->set_price(record.Price);
  info->set_rulerprice(record.RulerPrice);
  info->set_artworkprice(record.ArtworkPrice);
  info->set_marketprice(record.MarketPrice);
  info->set_copyrightprice(record.CopyrightPrice);
  info->set_reward(ParseReward(record.Reward));
  return res;
}

std::int64_t ParseReward(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;

  // The magnitude, held at 2^63 + 1 once it passes the largest either limit
  // allows, so that the rest of the text is still checked for digits.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 63) + 1;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    if (magnitude < kCap) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
    }
  }

  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxMagnitude + 1) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);  // modular: 2^63 -> INT64_MIN
  }
  if (magnitude > kMaxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace artshow::serializer
