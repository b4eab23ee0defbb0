#pragma once
// The live-row condition, "deleted_at" not set, as the composed statements
// append it. The record stores write it quoted with the table's name, the
// package statements plainly, with or without the table's alias; both
// spellings stay because the statement texts are what the statement log and
// the callers' own logs show. A statement written out whole in one literal
// keeps its condition inside the literal.
#include <string>
#include <string_view>

namespace artshow::dao {

// "`table`.`deleted_at` IS NULL"
inline std::string LiveQuoted(std::string_view table) {
  std::string condition = "`";
  condition += table;
  condition += "`.`deleted_at` IS NULL";
  return condition;
}

// "deleted_at is null", or "alias.deleted_at is null"
inline std::string LivePlain(std::string_view alias = {}) {
  std::string condition(alias);
  if (!alias.empty()) condition += '.';
  condition += "deleted_at is null";
  return condition;
}

}  // namespace artshow::dao
