#pragma once
// Builders between exhibition-package messages and records.
#include <cstdint>
#include <string>
#include <vector>

#include "model/art_show.h"
#include "pb/artshow.pb.h"

namespace artshow::serializer {

// Package status as stored (8 bits) from the status a request sends (32 bits):
// 0 becomes 1; any other value keeps its low 8 bits, read as two's complement
// (so 256 stores 0, 255 stores -1).
std::int8_t StoredIsShow(std::int32_t requested);

// The package record of a SaveShowReq: the request's fields of the same names
// (ShowUID and ShowSeq included), IsShow through StoredIsShow.
model::ArtShow BuildArtShowRecord(const ::ArtShow::SaveShowReq& req);

// One listing row as a ShowDetail; IsShow is widened with its sign.
::ArtShow::ShowDetail BuildShowDetailMessage(const model::ArtShowRes& row);

// Appends one ShowDetail per row, in row order, to `out` (for example a
// reply's mutable_data()), building each element in place.
void BuildShowDetailMessages(const std::vector<model::ArtShowRes>& rows,
                             google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail>* out);
// The same as a new list.
google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail> BuildShowDetailMessages(
    const std::vector<model::ArtShowRes>& rows);

// The UID and status (widened with its sign) of one row.
::ArtShow::ShowStatus BuildShowStatusMessage(const model::ArtShowRes& row);
// The reply of QueryShowStatus: one ShowStatus per row, in row order.
::ArtShow::ShowStatusRes BuildShowStatusResMessage(const std::vector<model::ArtShowRes>& rows);

// The details as one console line, without the line break: "[", each in
// protobuf text format on one line (UTF-8 kept as it is), separated by
// single spaces, "]".
std::string ShowDetailsLine(const google::protobuf::RepeatedPtrField<::ArtShow::ShowDetail>& details);

}  // namespace artshow::serializer
