#pragma once
// What the stores run statements on: the shared pool (one connection per
// statement, autocommit) or an open transaction (one connection held from
// begin to commit). Values are always bound, never written into SQL text.
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "db/deadline.h"
#include "model/common.h"

namespace artshow::db {

using Null = std::monostate;
using Value = std::variant<Null, std::int64_t, std::string, model::Time>;
using Params = std::vector<Value>;

inline Value NullableTime(const model::NullTime& t) { return t ? Value(*t) : Value(Null{}); }

struct ExecResult {
  std::uint64_t affected_rows = 0;
  std::uint64_t insert_id = 0;
};

// A result set as text cells: NULL is an empty optional. Columns are kept
// by name so that records can be filled by the column-naming rule.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::optional<std::string>> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  std::size_t ColumnCount() const { return columns_.size(); }
  std::size_t RowCount() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  bool Empty() const { return RowCount() == 0; }
  const std::optional<std::string>& At(std::size_t row, std::size_t column) const {
    return cells_[row * columns_.size() + column];
  }

 private:
  std::vector<std::string> columns_;
  std::vector<std::optional<std::string>> cells_;
};

// Cell readers: NULL reads as the zero value; a number out of range for the
// field is clamped rather than wrapped.
std::int64_t ToInt64(const std::optional<std::string>& cell);
std::uint64_t ToUint64(const std::optional<std::string>& cell);
std::string ToText(const std::optional<std::string>& cell);
model::NullTime ToTime(const std::optional<std::string>& cell);

class Handle {
 public:
  virtual ~Handle() = default;

  virtual Result<ExecResult> Exec(std::string_view sql, const Params& params,
                                  std::source_location where = std::source_location::current()) = 0;
  virtual Result<Rows> Query(std::string_view sql, const Params& params,
                             std::source_location where = std::source_location::current()) = 0;
  // The same within a call's budget; a handle that keeps none ignores it.
  virtual Result<Rows> QueryWithin(std::string_view sql, const Params& params, Deadline deadline,
                                   std::source_location where = std::source_location::current()) {
    return Query(sql, params, where);
  }
};

// The placeholders an IN list of n values is written with: n up to 4, then
// the next power of two (8, 16, 32, ...). Lists of many lengths thus share a
// few statement texts, and so a few prepared statements.
std::size_t InListLength(std::size_t n);

// "?" placeholders for an IN list of n values, InListLength(n) of them:
// "(?,?,?)". An empty list gives "(NULL)", which matches nothing. The values
// go in with AppendInList.
std::string InList(std::size_t n);

// Appends the values of an IN list written by InList, repeating the last
// one up to the list's length; IN only asks whether a value is among them,
// so the repeats change no result. An empty list appends nothing.
template <class Range>
void AppendInList(Params& to, const Range& values) {
  const std::size_t first = to.size();
  for (const auto& v : values) to.emplace_back(v);
  const std::size_t n = to.size() - first;
  if (n == 0) return;
  const std::size_t length = InListLength(n);
  to.reserve(first + length);
  while (to.size() - first < length) to.push_back(to[first + n - 1]);
}

// Current time of the process clock, whole seconds, UTC.
model::Time Now();

// "YYYY-MM-DD HH:MM:SS" of a UTC time, as DATETIME columns hold it.
std::string FormatTime(model::Time t);

}  // namespace artshow::db
