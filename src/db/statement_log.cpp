#include "db/statement_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <ostream>

namespace artshow::db {
namespace {

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '\'';
  return out;
}

std::string RenderValue(const Value& v) {
  if (std::holds_alternative<Null>(v)) return "NULL";
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* s = std::get_if<std::string>(&v)) return Quote(*s);
  return "'" + FormatTime(std::get<model::Time>(v)) + "'";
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
  out.reserve(sql.size() + params.size() * 8);
  std::size_t next = 0;
  for (char c : sql) {
    if (c == '?' && next < params.size()) {
      out += RenderValue(params[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

void StatementLog::Record(std::string_view sql, const Params& params, std::source_location where,
                          std::chrono::steady_clock::duration elapsed, std::int64_t rows,
                          const Error* error) {
  const bool slow = elapsed >= kSlowThreshold;
  if (mode_ != RunMode::kDebug && !slow && error == nullptr) return;

  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  std::string line = fmt::format("{:%F %T} {}:{}", now, BaseName(where.file_name()), where.line());
  if (error != nullptr) {
    line += " " + error->message;
  } else if (slow) {
    line += fmt::format(" SLOW SQL >= {}ms", kSlowThreshold.count());
  }
  line += fmt::format("\n[{:.3f}ms] [rows:{}] {}\n", ms, rows_text, Render(sql, params));

  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

}  // namespace artshow::db
