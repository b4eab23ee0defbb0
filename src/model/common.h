#pragma once
// Columns shared by every table: the database assigns `id`; the stores fill
// the three time stamps. A row is live while DeletedAt is empty.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace artshow::model {

using Time = std::chrono::sys_seconds;  // always UTC
using NullTime = std::optional<Time>;

struct Common {
  std::uint64_t ID = 0;
  NullTime CreatedAt;
  NullTime UpdatedAt;
  NullTime DeletedAt;
};

}  // namespace artshow::model
