#pragma once
// The SQL statement log on standard output. In "debug" every statement is
// written when it ends; in every mode failed statements and statements of
// 200 ms or more are.
#include <array>
#include <atomic>
#include <chrono>
#include <iosfwd>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "common/exposition.h"
#include "db/handle.h"

namespace artshow::db {

enum class RunMode { kDebug, kRelease, kTest };

// Reads the run mode: empty means "debug"; only the three exact names count.
Result<RunMode> ParseRunMode(std::string_view text);

class StatementLog {
 public:
  static constexpr std::chrono::milliseconds kSlowThreshold{200};

  StatementLog(RunMode mode, std::ostream& out) : mode_(mode), out_(out) {}

  void Record(std::string_view sql, const Params& params, std::source_location where,
              std::chrono::steady_clock::duration elapsed, std::int64_t rows, const Error* error);

  // The statement with its values written in, for reading only.
  static std::string Render(std::string_view sql, const Params& params);

  RunMode Mode() const { return mode_; }

  // The statements' latency and their failures by the server's (or the
  // client library's) error number, counted for every statement whatever
  // the mode.
  void WriteMetrics(metrics::Exposition& out) const;

 private:
  // Error numbers below this have a counter each; others count as 0.
  static constexpr std::size_t kErrnoSlots = 8192;

  RunMode mode_;
  metrics::Histogram latency_;
  std::array<std::atomic<std::uint64_t>, kErrnoSlots> failures_{};
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace artshow::db
