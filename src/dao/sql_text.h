#pragma once
// Small pieces the package store's statements are put together with.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"

namespace artshow::dao {

// A WHERE clause of the conditions joined by AND; empty without conditions.
inline std::string Where(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    out += out.empty() ? " WHERE " : " AND ";
    out += c;
  }
  return out;
}

inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// A status as a stored is_show can equal it: is_show is a TINYINT, so any
// other value is bound as NULL, which equals no row (the summaries keep rows
// without a status under a value outside that range).
inline db::Value StoredStatus(std::int64_t status) {
  if (status < -128 || status > 127) return db::Null{};
  return status;
}

}  // namespace artshow::dao
