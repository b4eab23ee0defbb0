#pragma once
// The process-wide structured logger of the stores: error records with a
// fixed message and the failure as field "error". Standard error by default;
// the YAML "logger" section may send them to a file.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "common/error.h"

namespace artshow::log {

// Replaces the logger's sinks: an empty path means standard error.
Status Configure(const std::string& file, const std::string& level);

std::shared_ptr<spdlog::logger> Logger();

// Writes `message {"error": "<text>"}` at error level.
void Error(std::string_view message, const artshow::Error& error);

// Writes, at warning level, the one line of an RPC call that failed:
// `rpc call failed {"method": "<name>", "code": <gRPC code>, "error": "<the
// caller's text>"}`, with `"cause": "<internal cause>"` when a fixed text
// stood in for it.
void CallFailed(std::string_view method, const artshow::Error& error);

}  // namespace artshow::log
