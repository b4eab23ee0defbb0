#include "db/script.h"

#include <cctype>
#include <cstddef>

namespace artshow::db {
namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The delimiter a "DELIMITER x" line names, or empty when `line` is none.
std::string_view DelimiterCommand(std::string_view line) {
  constexpr std::string_view kCommand = "delimiter";
  line = Trimmed(line);
  if (line.size() <= kCommand.size() || !IsBlank(line[kCommand.size()])) return {};
  for (std::size_t i = 0; i < kCommand.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kCommand[i]) return {};
  }
  return Trimmed(line.substr(kCommand.size()));
}

// Reads a script one character at a time, keeping track of what the
// current character is inside of.
class Splitter {
 public:
  explicit Splitter(std::string_view script) : script_(script) {}

  std::vector<std::string> Run() {
    while (pos_ < script_.size()) {
      if (at_line_start_ && current_.empty() && TakeDelimiterLine()) continue;
      Step();
    }
    Flush();
    return std::move(statements_);
  }

 private:
  bool TakeDelimiterLine() {
    const std::size_t end = script_.find('\n', pos_);
    const std::string_view line = script_.substr(pos_, end == std::string_view::npos ? end : end - pos_);
    const std::string_view named = DelimiterCommand(line);
    if (named.empty()) return false;
    delimiter_ = std::string(named);
    pos_ = end == std::string_view::npos ? script_.size() : end + 1;
    return true;
  }

  void Step() {
    const std::string_view rest = script_.substr(pos_);
    if (rest.starts_with(delimiter_)) {
      pos_ += delimiter_.size();
      Flush();
      return;
    }
    const char c = rest.front();
    if (rest.starts_with("-- ") || rest.starts_with("--\t") || rest == "--" || rest.starts_with("--\n") || c == '#') {
      Copy(script_.find('\n', pos_), false);
    } else if (rest.starts_with("/*")) {
      const std::size_t end = script_.find("*/", pos_ + 2);
      Copy(end == std::string_view::npos ? end : end + 2, false);
    } else if (c == '\'' || c == '"' || c == '`') {
      Copy(QuoteEnd(c), true);
    } else {
      Copy(pos_ + 1, !IsBlank(c));
    }
  }

  // The position just past the quote that closes the one at pos_.
  std::size_t QuoteEnd(char quote) const {
    for (std::size_t i = pos_ + 1; i < script_.size(); ++i) {
      if (script_[i] == '\\' && quote != '`') {
        ++i;
      } else if (script_[i] == quote) {
        if (i + 1 < script_.size() && script_[i + 1] == quote) {
          ++i;  // a doubled quote stands for itself
        } else {
          return i + 1;
        }
      }
    }
    return std::string_view::npos;
  }

  // Moves the text up to `end` (npos: the end of the script) into the
  // current statement; `counts` when it is more than blanks and comments.
  void Copy(std::size_t end, bool counts) {
    if (end == std::string_view::npos || end > script_.size()) end = script_.size();
    current_.append(script_.substr(pos_, end - pos_));
    at_line_start_ = current_.ends_with('\n') || (current_.empty() && at_line_start_);
    has_text_ = has_text_ || counts;
    pos_ = end;
    if (!has_text_ && at_line_start_) current_.clear();  // leading comments and blanks
  }

  void Flush() {
    const std::string_view text = Trimmed(current_);
    if (has_text_ && !text.empty()) statements_.emplace_back(text);
    current_.clear();
    has_text_ = false;
    at_line_start_ = true;
  }

  std::string_view script_;
  std::size_t pos_ = 0;
  std::string delimiter_ = ";";
  std::string current_;
  bool has_text_ = false;
  bool at_line_start_ = true;
  std::vector<std::string> statements_;
};

}  // namespace

std::vector<std::string> SplitSqlScript(std::string_view script) { return Splitter(script).Run(); }

}  // namespace artshow::db
