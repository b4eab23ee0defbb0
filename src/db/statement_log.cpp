/*
 * Renders finished statements as log text and counts them for the metrics. Record updates the
 * latency histogram and failure counters first, then decides from the mode, duration and error
 * whether a line is due. That line takes its SQL from Render, which walks the text once and
 * consumes the parameters left to right, shortening long IN lists with the help of AfterIn and
 * PlaceholderList. The failure counters are atomics, so WriteMetrics reads them without mu_, which
 * Record holds only while it writes to the stream.
 */
#include "db/statement_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <utility>

namespace artshow::db {
namespace {

// IN lists longer than this are written with their first values only.
constexpr std::size_t kShownListValues = 16;

// A value as an SQL string literal. Control characters are written as
// escapes, so that a value cannot break the log's lines or send terminal
// sequences to whoever reads it.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (char c : s) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          // High nibble first: byte 0x1b gives 1 and 11, written \x1b.
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

// The last line assumes a time, and std::get throws std::bad_variant_access on anything else, so a
// new alternative of Value needs a branch before it.
std::string RenderValue(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* s = std::get_if<std::string>(&v)) return Quote(*s);
  return "'" + FormatTime(std::get<model::Time>(v)) + "'";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the "(" at `open` follows the keyword IN.
bool AfterIn(std::string_view sql, std::size_t open) {
  std::size_t end = open;
  while (end > 0 && IsSpace(sql[end - 1])) --end;
  if (end < 2) return false;
  const char i = sql[end - 2], n = sql[end - 1];
  if ((i != 'i' && i != 'I') || (n != 'n' && n != 'N')) return false;
  if (end == 2) return true;
  // A word that merely ends in "in" does not count: for "JOIN (" this is the "O". The index is in
  // range because end is at least 3 here.
  const auto before = static_cast<unsigned char>(sql[end - 3]);
  return !(std::isalnum(before) || before == '_' || before == '`');
}

// The placeholders of a list "(?,?,...)" starting at `open`, and where the
// list ends (just past its ")"); no placeholders when it is anything else.
std::pair<std::size_t, std::size_t> PlaceholderList(std::string_view sql, std::size_t open) {
  // "(?, ?)" at position 0 gives {2, 6}. A single literal, as in "(?,1)", or an empty list gives a
  // count of 0, and Render then copies the text character by character.
  std::size_t count = 0;
  std::size_t at = open + 1;
  for (;;) {
    while (at < sql.size() && IsSpace(sql[at])) ++at;
    if (at >= sql.size() || sql[at] != '?') return {0, open};
    ++count;
    ++at;
    while (at < sql.size() && IsSpace(sql[at])) ++at;
    if (at < sql.size() && sql[at] == ')') return {count, at + 1};
    if (at >= sql.size() || sql[at] != ',') return {0, open};
    ++at;
  }
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<RunMode> ParseRunMode(std::string_view text) {
  if (text.empty() || text == "debug") return RunMode::kDebug;
  if (text == "release") return RunMode::kRelease;
  if (text == "test") return RunMode::kTest;
  return Fail("invalid run mode \"" + std::string(text) +
              "\": ARTSHOW_MODE must be one of \"debug\", \"release\" or \"test\"");
}

std::string StatementLog::Render(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + std::min<std::size_t>(params.size(), 64) * 8);
  std::size_t next = 0;
  // Each call uses up one parameter; once they run out it yields the placeholder itself.
  auto value = [&] { return next < params.size() ? RenderValue(params[next++]) : std::string("?"); };
  for (std::size_t at = 0; at < sql.size(); ++at) {
    const char c = sql[at];
    if (c == '(' && AfterIn(sql, at)) {
      // A long IN list says little more than its first values and its size.
      if (auto [count, end] = PlaceholderList(sql, at); count > kShownListValues) {
        out += '(';
        for (std::size_t i = 0; i < kShownListValues; ++i) {
          if (i > 0) out += ',';
          out += value();
        }
        const std::size_t hidden = count - kShownListValues;
        // The hidden values are skipped too, or later placeholders would show the wrong ones. With
        // 20 in the list, next goes from 16 to 20 and the following "?" gets params[20]. The inner
        // min keeps the unsigned subtraction from wrapping, the outer one keeps next within
        // params.
        next += std::min(hidden, params.size() - std::min(next, params.size()));
        out += ",\u2026 (" + std::to_string(hidden) + " more))";
        // The loop's own increment then lands on end, just past the list.
        at = end - 1;
        continue;
      }
    }
    if (c == '?' && next < params.size()) {
      out += value();
    } else {
      out += c;
    }
  }
  return out;
}

void StatementLog::Record(std::string_view sql, const Params& params, std::source_location where,
                          std::chrono::steady_clock::duration elapsed, std::int64_t rows, const Error* error) {
  // Counted before the early return below, so statements that are not logged still reach the
  // metrics.
  latency_.Observe(elapsed);
  if (error != nullptr) {
    // Number 1213 has its own slot; 8192 and above share slot 0.
    const std::size_t slot = error->db_errno < kErrnoSlots ? error->db_errno : 0;
    failures_[slot].fetch_add(1, std::memory_order_relaxed);
  }
  const bool slow = elapsed >= kSlowThreshold;
  if (mode_ != RunMode::kDebug && !slow && error == nullptr) return;

  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // Whole seconds, so that %T prints no fraction.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  std::string line = fmt::format("{:%F %T} {}:{}", now, BaseName(where.file_name()), where.line());
  // A statement both failed and slow shows its error message, not the slow mark.
  if (error != nullptr) {
    line += " " + error->message;
  } else if (slow) {
    line += fmt::format(" SLOW SQL >= {}ms", kSlowThreshold.count());
  }
  line += fmt::format("\n[{:.3f}ms] [rows:{}] {}\n", ms, rows_text, Render(sql, params));

  // The line is already complete, so formatting never holds up other threads and lines do not
  // interleave.
  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

void StatementLog::WriteMetrics(metrics::Exposition& out) const {
  out.Family("artshow_db_statement_seconds", "histogram", "Time a database statement took, in seconds.");
  latency_.Write(out, "artshow_db_statement_seconds", "");
  out.Family("artshow_db_statement_failures_total", "counter",
             "Statements that failed, by error number (0: no number, or none the server gave).");
  for (std::size_t errno_value = 0; errno_value < kErrnoSlots; ++errno_value) {
    const std::uint64_t n = failures_[errno_value].load(std::memory_order_relaxed);
    // Only error numbers that have occurred become samples, not all 8192 slots.
    if (n == 0) continue;
    out.Sample("artshow_db_statement_failures_total",
               metrics::Exposition::RenderLabels("", {{"errno", std::to_string(errno_value)}}), n);
  }
}

}  // namespace artshow::db
