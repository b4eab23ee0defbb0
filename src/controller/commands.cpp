/*
 * Turns request messages into the records and lists that the service layer takes, so that no
 * operation has to read a message itself. The functions copy fields and check nothing: the
 * provider runs its request checks before it calls them. Entries keep the order of the request,
 * and duplicates are kept as well.
 */
#include "controller/commands.h"

#include "serializer/art_show.h"
#include "serializer/artwork_price.h"
#include "serializer/show_apply.h"
#include "serializer/show_rel.h"

namespace artshow::controller {

service::PackageWrite ToPackageCreation(const ::ArtShow::SaveShowReq& req) {
  // The artworks take the new package's UID once the service has it.
  service::PackageWrite write;
  write.show = serializer::BuildArtShowRecord(req);
  write.artworks = serializer::BuildArtworkRecords(req.artwork(), "");
  return write;
}

service::PackageWrite ToPackageUpdate(const ::ArtShow::SaveShowReq& req) {
  service::PackageWrite write;
  write.show = serializer::BuildArtShowRecord(req);
  write.artworks.reserve(static_cast<std::size_t>(req.artwork_size()));
  for (const ::ArtShow::ArtworkDetail& entry : req.artwork()) {
    // The UID decides how much of an entry is carried over. Without one, a full record is built
    // under the package's showuid; with one, the record holds that UID and nothing else from the
    // entry. Entries with the UIDs empty, P7 and empty thus give a full record, a bare P7 and
    // another full record, in that order.
    if (entry.artworkpriceuid().empty()) {
      write.artworks.push_back(serializer::BuildArtworkRecord(entry, req.showuid()));
    } else {
      write.artworks.emplace_back().ArtworkPriceUID = entry.artworkpriceuid();
    }
  }
  write.removed_artworks.reserve(static_cast<std::size_t>(req.delartwork_size()));
  for (const ::ArtShow::DelArtworkDetail& entry : req.delartwork()) {
    write.removed_artworks.push_back(entry.artworkpriceuid());
  }
  return write;
}

service::ApplyChange ToApplyChange(const ::ArtShow::SaveApplyReq& req) {
  service::ApplyChange change;
  change.apply = serializer::BuildShowApplyRecord(req);
  change.links = serializer::BuildShowRelRecords(req);
  change.released.reserve(static_cast<std::size_t>(req.delrel_size()));
  for (const ::ArtShow::DelShowRel& entry : req.delrel()) {
    // Both UIDs travel together, so the service gets the link and its package without looking
    // either up in the request.
    change.released.push_back({.show_rel_uid = entry.showreluid(), .show_uid = entry.showuid()});
  }
  return change;
}

model::ShowApply ToApplyStatusChange(const ::ArtShow::UpdateApplyStatusReq& req) {
  model::ShowApply record;
  record.ApplyUID = req.applyuid();
  record.Status = req.status();
  record.Remark = req.remark();
  return record;
}

std::vector<service::ArtworkText> ToArtworkRewards(const ::ArtShow::UpdateArtworkRewardReq& req) {
  std::vector<service::ArtworkText> rewards;
  rewards.reserve(static_cast<std::size_t>(req.data_size()));
  for (const ::ArtShow::ArtworkReward& entry : req.data()) {
    rewards.push_back({.artwork_price_uid = entry.artworkpriceuid(), .text = entry.reward()});
  }
  return rewards;
}

std::vector<service::ArtworkText> ToArtworkSaleAddresses(const ::ArtShow::UpdateArtworkSaleAddressReq& req) {
  std::vector<service::ArtworkText> addresses;
  addresses.reserve(static_cast<std::size_t>(req.data_size()));
  for (const ::ArtShow::ArtworkSaleAddress& entry : req.data()) {
    addresses.push_back({.artwork_price_uid = entry.artworkpriceuid(), .text = entry.saleaddress()});
  }
  return addresses;
}

std::vector<std::string> ToList(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  // Iterators in braces select the vector's range constructor, since they are no strings
  // themselves. The strings are copied, so the list does not depend on the request's lifetime, and
  // an empty field gives an empty list.
  return {texts.begin(), texts.end()};
}

}  // namespace artshow::controller
