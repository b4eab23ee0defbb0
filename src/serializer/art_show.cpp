#include "serializer/art_show.h"

namespace artshow::serializer {

namespace {

void fillShowDetail(const model::ArtShowRes& row, ::ArtShow::ShowDetail* out) {
  out->set_showuid(row.ShowUID);
  out->set_showseq(row.ShowSeq);
  out->set_showname(row.ShowName);
  out->set_artistname(row.ArtistName);
  out->set_artistuid(row.ArtistUID);
  out->set_artworknum(row.ArtworkNum);
  out->set_ruler(row.Ruler);
  out->set_price(row.Price);
  out->set_reward(row.Reward);
  out->set_createtime(row.CreateTime);
  out->set_operator_(row.Operator);
  out->set_isshow(row.IsShow);
  out->set_showtime(row.ShowTime);
  out->set_address(row.Address);
}

}  // namespace

std::int8_t StoredIsShow(std::int32_t requested) {
  if (requested == 0) return 1;
  const auto low = static_cast<std::uint8_t>(static_cast<std::uint32_t>(requested) & 0xFFu);
  return static_cast<std::int8_t>(low);  // modular since C++20: 0x80..0xFF become -128..-1
}

model::ArtShow BuildArtShowM(const ::ArtShow::SaveShowReq& req) {
  model::ArtShow show;
  show.ShowUID = req.showuid();
  show.ShowSeq = req.showseq();
  show.ShowName = req.showname();
  show.ArtistName = req.artistname();
  show.ArtistUID = req.artistuid();
  show.ArtworkNum = req.artworknum();
  show.Ruler = req.ruler();
  show.Price = req.price();
  show.Reward = req.reward();
  show.CreateTime = req.createtime();
  show.Operator = req.operator_();
  show.IsShow = StoredIsShow(req.isshow());
  return show;
}

model::ArtShow BuildArtShowIsShowM(const std::string& showUID, std::int8_t isShow) {
  model::ArtShow show;
  show.ShowUID = showUID;
  show.IsShow = isShow;
  return show;
}

::ArtShow::ShowDetail BuildArtShowRpc(const model::ArtShowRes& row) {
  ::ArtShow::ShowDetail detail;
  fillShowDetail(row, &detail);
  return detail;
}

void BuildArtShowListRes(const std::vector<model::ArtShowRes>& rows,
                         google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail>* out) {
  out->Reserve(out->size() + static_cast<int>(rows.size()));
  for (const model::ArtShowRes& row : rows) fillShowDetail(row, out->Add());
}

google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail> BuildArtShowListRes(
    const std::vector<model::ArtShowRes>& rows) {
  google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail> list;
  BuildArtShowListRes(rows, &list);
  return list;
}

::ArtShow::ShowStatus BuildShowStatusRpc(const model::ArtShowRes& row) {
  ::ArtShow::ShowStatus status;
  status.set_showuid(row.ShowUID);
  status.set_isshow(row.IsShow);
  return status;
}

}  // namespace artshow::serializer
