#pragma once
// The payloads of the service's methods: protobuf decoding and encoding, and
// the texts a caller reads when either fails.
#include <string>
#include <string_view>

#include "common/error.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace artshow::host {

inline constexpr std::string_view kUnmarshalPrefix = "grpc: error unmarshalling request: ";
inline constexpr std::string_view kMarshalPrefix = "grpc: error while marshaling: ";

// Decodes a request payload. Fails with INTERNAL and
// "grpc: error unmarshalling request: <reason>".
Status DecodeRequest(std::string_view payload, google::protobuf::Message& request);

// Encodes a reply. Fails with INTERNAL and "grpc: error while marshaling:
// <reason>", also when a string field holds invalid UTF-8 (which a caller's
// decoder would reject).
Result<std::string> EncodeReply(const google::protobuf::Message& reply);

// Walks encoded `wire` against `type` and names the first string field whose
// bytes are not valid UTF-8 ("ArtShow.SaveShowReq.ShowName"). Returns "" when
// every string is valid; fails when `wire` is not well-formed.
Result<std::string> FindInvalidUtf8(std::string_view wire, const google::protobuf::Descriptor& type);

}  // namespace artshow::host
