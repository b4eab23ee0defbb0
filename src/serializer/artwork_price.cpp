/*
 * Translates artwork entries of requests into price records, and price records into reply
 * messages. Both record builders start from ArtworkFromEntry, and only the one for new packages
 * then adds the identifiers carried by the entry. The detail replies share FillArtworkPriceDetail,
 * whether appended to an existing list or returned as a new one. No amount is computed here: a new
 * record's prices are left for later steps, and the price reply only turns the reward text into a
 * number.
 */
#include "serializer/artwork_price.h"

#include "pricing/reward.h"

namespace artshow::serializer {

namespace {

// Everything but the package, the record UID and Tfnum, which differ between
// a new package and an update.
model::ArtworkPrice ArtworkFromEntry(const ::ArtShow::ArtworkDetail& entry, const std::string& show_uid) {
  model::ArtworkPrice record;
  // A given show_uid wins even when the entry names a different package; the entry's own value is
  // only the fallback.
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
  // The reward travels as its stored text here, unlike in BuildArtworkPriceMessage, which sends it
  // parsed.
  out->set_reward(record.Reward);
  out->set_saleaddress(record.SaleAddress);
}

}  // namespace

std::vector<model::ArtworkPrice> BuildArtworkRecords(
    const google::protobuf::RepeatedPtrField<::ArtShow::ArtworkDetail>& entries, const std::string& show_uid) {
  std::vector<model::ArtworkPrice> records;
  records.reserve(static_cast<std::size_t>(entries.size()));
  for (const ::ArtShow::ArtworkDetail& entry : entries) {
    // The reference is used only within this iteration, so a later emplace_back cannot leave it
    // dangling.
    model::ArtworkPrice& record = records.emplace_back(ArtworkFromEntry(entry, show_uid));
    // Set here rather than in ArtworkFromEntry, because BuildArtworkRecord shares that helper and
    // must leave both fields empty.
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
  // Counts the elements already in the list, as Reserve expects a total; Add then appends after
  // them, so existing details stay in front.
  out->Reserve(out->size() + static_cast<int>(records.size()));
  for (const model::ArtworkPrice& record : records) FillArtworkPriceDetail(record, out->Add());
}

google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail> BuildArtworkMessages(
    const std::vector<model::ArtworkPrice>& records) {
  google::protobuf::RepeatedPtrField<::ArtShow::ArtworkPriceDetail> list;
  BuildArtworkMessages(records, &list);
  return list;
}

::ArtShow::ShowArtworkDetailRes BuildShowArtworkDetailResMessage(const std::vector<model::ArtworkPrice>& records) {
  ::ArtShow::ShowArtworkDetailRes res;
  // Builds the details directly inside the reply, which saves copying a temporary list.
  BuildArtworkMessages(records, res.mutable_data());
  return res;
}

::ArtShow::ArtworkPriceRes BuildArtworkPriceMessage(const model::ArtworkPrice& record) {
  ::ArtShow::ArtworkPriceRes res;
  ::ArtShow::ArtworkPriceRes_PriceInfo* info = res.mutable_data();
  info->set_price(record.Price);
  info->set_rulerprice(record.RulerPrice);
  info->set_artworkprice(record.ArtworkPrice);
  info->set_marketprice(record.MarketPrice);
  info->set_copyrightprice(record.CopyrightPrice);
  // ParseReward accepts whole decimal numbers only: "+120" gives 120, but "12.5" gives 0 because
  // of the dot. A reader of this reply therefore can't tell an unreadable or empty reward from a
  // real zero; the detail messages keep the original text.
  info->set_reward(pricing::ParseReward(record.Reward));
  return res;
}

}  // namespace artshow::serializer
