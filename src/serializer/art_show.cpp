/*
 * Translates exhibition-package data between protobuf messages and model records, holding no state
 * and doing no I/O. A save request becomes a record through BuildArtShowRecord, which narrows the
 * status on the way. In the other direction, listing rows become detail messages, singly or as a
 * list, through one shared field mapping, or shorter status messages. ShowDetailsLine renders
 * finished details as text.
 */
#include "serializer/art_show.h"

#include <google/protobuf/text_format.h>

namespace artshow::serializer {

namespace {

// Fills a message the caller owns, so the single and list builders share this mapping; a field
// added here reaches both.
void FillShowDetail(const model::ArtShowRes& row, ::ArtShow::ShowDetail* out) {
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
  // The trailing underscore comes from protobuf's C++ generator, because operator is a reserved
  // word.
  out->set_operator_(row.Operator);
  out->set_isshow(row.IsShow);
  out->set_showtime(row.ShowTime);
  out->set_address(row.Address);
}

// One message on one line, UTF-8 kept as it is.
std::string SingleLineText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Without this the printer would write non-ASCII bytes as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(message, &text);
  if (!text.empty() && text.back() == ' ') text.pop_back();  // single-line mode ends each field with a blank
  return text;
}

}  // namespace

// Zero is tested on the full 32 bits, before the cut: a request of 0 stores 1 (kNotShown), while
// 256 passes the test and its low byte stores 0. Likewise 258 stores 2, and 200 (0xC8) stores -56.
std::int8_t StoredIsShow(std::int32_t requested) {
  if (requested == 0) return 1;
  const auto low = static_cast<std::uint8_t>(static_cast<std::uint32_t>(requested) & 0xFFu);
  return static_cast<std::int8_t>(low);  // modular since C++20: 0x80..0xFF become -128..-1
}

// Values are copied as sent, negative or empty ones included; only the status is converted.
model::ArtShow BuildArtShowRecord(const ::ArtShow::SaveShowReq& req) {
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

::ArtShow::ShowDetail BuildShowDetailMessage(const model::ArtShowRes& row) {
  ::ArtShow::ShowDetail detail;
  FillShowDetail(row, &detail);
  return detail;
}

void BuildShowDetailMessages(const std::vector<model::ArtShowRes>& rows,
                             google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail>* out) {
  // Reserve takes the total capacity, not the extra: 2 details already present plus 3 rows asks
  // for 5.
  out->Reserve(out->size() + static_cast<int>(rows.size()));
  for (const model::ArtShowRes& row : rows) FillShowDetail(row, out->Add());
}

google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail> BuildShowDetailMessages(
    const std::vector<model::ArtShowRes>& rows) {
  google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail> list;
  BuildShowDetailMessages(rows, &list);
  return list;
}

::ArtShow::ShowStatus BuildShowStatusMessage(const model::ArtShowRes& row) {
  ::ArtShow::ShowStatus status;
  status.set_showuid(row.ShowUID);
  status.set_isshow(row.IsShow);
  return status;
}

::ArtShow::ShowStatusRes BuildShowStatusResMessage(const std::vector<model::ArtShowRes>& rows) {
  ::ArtShow::ShowStatusRes res;
  res.mutable_status()->Reserve(static_cast<int>(rows.size()));
  for (const model::ArtShowRes& row : rows) *res.add_status() = BuildShowStatusMessage(row);
  return res;
}

std::string ShowDetailsLine(const google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail>& details) {
  std::string line = "[";
  for (int i = 0; i < details.size(); ++i) {
    // The blank goes before each detail but the first, since SingleLineText has dropped its own
    // trailing one; an empty list gives "[]".
    if (i > 0) line += ' ';
    line += SingleLineText(details[i]);
  }
  line += ']';
  return line;
}

}  // namespace artshow::serializer
