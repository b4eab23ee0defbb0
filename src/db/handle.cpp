/*
 * Converts between SQL text and C++ values: the readers turn one result cell into an integer,
 * string or time, giving a zero value or no time instead of an error. InList sizes its
 * placeholders with InListLength, the same function AppendInList pads the values to, so marks and
 * values match in number.
 */
#include "db/handle.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace artshow::db {

std::int64_t ToInt64(const std::optional<std::string>& cell) {
  if (!cell || cell->empty()) return 0;
  const char* first = cell->data();
  const char* last = first + cell->size();
  std::int64_t v = 0;
  // Parsing stops at the first character that is no digit: "12.50" reads as 12, "abc" as 0.
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) {
    return (*cell)[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ec == std::errc() ? v : 0;
}

std::uint64_t ToUint64(const std::optional<std::string>& cell) {
  if (!cell || cell->empty()) return 0;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  return ec == std::errc() ? v : 0;
}

std::string ToText(const std::optional<std::string>& cell) { return cell ? *cell : std::string(); }

model::NullTime ToTime(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Three fields are enough: a bare date becomes midnight, and a fraction after the seconds is
  // left unread.
  if (std::sscanf(cell->c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;  // e.g. a zero date
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

std::size_t InListLength(std::size_t n) {
  if (n <= 4) return n;
  // Doubles from 8: n = 9 gives 16. The loop stops before length could overflow; the maximum below
  // then returns n.
  std::size_t length = 8;
  while (length < n && length <= std::numeric_limits<std::size_t>::max() / 2) length *= 2;
  return std::max(length, n);
}

std::string InList(std::size_t n) {
  if (n == 0) return "(NULL)";
  const std::size_t length = InListLength(n);
  std::string out;
  out.reserve(2 * length + 1);
  out += '(';
  for (std::size_t i = 0; i < length; ++i) out += i == 0 ? "?" : ",?";
  out += ')';
  return out;
}

model::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string FormatTime(model::Time t) {
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // 1969-12-31 23:59:59.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace artshow::db
