/*
 * Turns payload bytes into protobuf messages and back, and words a failed decode or encode as an
 * INTERNAL error behind a fixed prefix. Both directions share one UTF-8 walk over the encoded
 * bytes: decoding runs it only after a failed parse, to find a better reason, while encoding runs
 * it on the serialized reply before handing it out.
 */
#include "host/wire.h"

#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/unknown_field_set.h>

namespace artshow::host {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

Status DecodeRequest(std::string_view payload, Message& request) {
  static constexpr char kEmpty[1] = {};
  const char* data = payload.empty() ? kEmpty : payload.data();
  // ParseFromArray takes an int length, so the size is checked before the cast; an oversized
  // payload fails with the general reason below.
  if (payload.size() <= static_cast<std::size_t>(INT32_MAX) &&
      request.ParseFromArray(data, static_cast<int>(payload.size()))) {
    return Ok();
  }
  // The C++ decoder gives no reason; find out whether only UTF-8 failed.
  std::string reason = "proto: cannot parse invalid wire-format data";
  // A failed walk (malformed bytes) and an empty name (no bad string found) both keep the general
  // reason.
  if (auto bad = FindInvalidUtf8(payload, *request.GetDescriptor()); bad && !bad->empty()) {
    reason = "proto: field " + *bad + " contains invalid UTF-8";
  }
  return Fail(Error(std::string(kUnmarshalPrefix) + reason, ErrorCode::kInternal));
}

Result<std::string> FindInvalidUtf8(std::string_view wire, const Descriptor& type) {
  // Parsing as unknown fields keeps the raw bytes by field number without checking UTF-8, so it
  // succeeds where the typed parse refused a string.
  UnknownFieldSet fields;
  if (wire.size() > static_cast<std::size_t>(INT32_MAX) ||
      !fields.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
    return Fail("proto: cannot parse invalid wire-format data");
  }
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    const FieldDescriptor* descriptor = type.FindFieldByNumber(field.number());
    if (descriptor == nullptr) continue;  // unknown fields are skipped by the decoder
    const std::string& bytes = field.length_delimited();
    if (descriptor->type() == FieldDescriptor::TYPE_STRING) {
      if (!google::protobuf::internal::IsStructurallyValidUTF8(bytes.data(), static_cast<int>(bytes.size()))) {
        return descriptor->full_name();
      }
    } else if (descriptor->type() == FieldDescriptor::TYPE_MESSAGE) {
      // A nested failure or a found name ends the walk at once; only an empty name lets it go on
      // to the next field.
      auto nested = FindInvalidUtf8(bytes, *descriptor->message_type());
      if (!nested || !nested->empty()) return nested;
    }
  }
  return std::string();
}

Result<std::string> EncodeReply(const Message& reply) {
  std::string wire;
  if (!reply.SerializeToString(&wire)) {
    return Fail(
        Error(std::string(kMarshalPrefix) + "proto: cannot serialize " + reply.GetTypeName(), ErrorCode::kInternal));
  }
  // protobuf only logs a string field with invalid UTF-8 when it encodes it;
  // a caller's decoder would reject the reply, so fail the call here instead.
  if (auto bad = FindInvalidUtf8(wire, *reply.GetDescriptor()); bad && !bad->empty()) {
    return Fail(
        Error(std::string(kMarshalPrefix) + "proto: field " + *bad + " contains invalid UTF-8", ErrorCode::kInternal));
  }
  return wire;
}

}  // namespace artshow::host
