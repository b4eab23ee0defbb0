#pragma once
// What the service's statements rely on beyond the bare tables, and the
// start-up check that the database holds it: the record of applied
// migrations (table schema_migration, written by `artshow-admin migrate`),
// and every index, summary table, trigger and procedure that a migration
// makes and a statement names or needs for its plan.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/handle.h"

namespace artshow::dao {

// The migrations this service needs, by the file name of the newest.
inline constexpr std::int64_t kSchemaVersion = 3;

// What CheckSchema found missing: the first migration that would make it,
// and one line that says so and what to run.
struct SchemaGap {
  std::int64_t migration = 0;  // 1 for 001_indexes
  std::string line;
};

// Reads the record and the catalogue of the database; a gap when anything
// is missing or the record is older than kSchemaVersion. Fails only when
// the catalogue cannot be read.
Result<std::optional<SchemaGap>> FindSchemaGap(db::Handle& handle);

// Ok, or the gap's line as the failure: for the start-up.
Status CheckSchema(db::Handle& handle);

// The file name of migration `version` ("001_indexes"), or its number.
std::string MigrationName(std::int64_t version);

}  // namespace artshow::dao
