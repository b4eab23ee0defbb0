/*
 * Builds statuses that carry code and text twice, plainly and inside a serialized
 * google.rpc.Status; the Error overload settles the code, then calls the other.
 */
#include "host/failure_status.h"

#include <google/protobuf/any.pb.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace artshow::host {

grpc::Status FailureStatus(grpc::StatusCode code, const std::string& text) {
  google::rpc::DebugInfo debug;
  debug.add_stack_entries(text);
  google::rpc::Status details;
  details.set_code(static_cast<int>(code));
  details.set_message(text);
  details.add_details()->PackFrom(debug);
  return grpc::Status(code, text, details.SerializeAsString());
}

grpc::Status FailureStatus(const Error& error) {
  // OK (0), negative codes and those above UNAUTHENTICATED (16) become UNKNOWN, so 17 is sent as
  // 2.
  int code = static_cast<int>(error.code);
  // Only real failure codes: an error value never ends a call with OK.
  if (code <= 0 || code > static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) {
    code = static_cast<int>(grpc::StatusCode::UNKNOWN);
  }
  return FailureStatus(static_cast<grpc::StatusCode>(code), error.message);
}

}  // namespace artshow::host
