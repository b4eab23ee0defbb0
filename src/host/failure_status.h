#pragma once
// The status of a failed call as every failure of this service carries it:
// a code, the caller's text, and a google.rpc.Status detail holding one
// google.rpc.DebugInfo whose stack entries are [text].
#include <string>

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace artshow::host {

// The status of a call failed with `code` and `text`.
grpc::Status FailureStatus(grpc::StatusCode code, const std::string& text);

// The status of a call failed with `error`: its code (UNKNOWN unless it
// carries another real failure code) and its caller's text.
grpc::Status FailureStatus(const Error& error);

}  // namespace artshow::host
