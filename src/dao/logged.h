#pragma once
// How a store reports a failed statement: one error record with the store's
// fixed message and the failure as field "error", and the failure returned.
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "db/handle.h"

namespace artshow::dao {

inline std::unexpected<Error> Logged(std::string_view message, const Error& error) {
  log::Error(message, error);
  return Fail(error);
}

inline Status Logged(std::string_view message, const Status& status) {
  if (!status) return Logged(message, status.error());
  return status;
}

inline Status Logged(std::string_view message, const Result<db::ExecResult>& result) {
  if (!result) return Logged(message, result.error());
  return Ok();
}

}  // namespace artshow::dao
