#pragma once
// Brings a database up to the schema this service needs: the migrations not
// yet applied, in order, each recorded in table schema_migration once all
// its statements have run.
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>

#include "common/error.h"
#include "db/connection.h"
#include "migrations.h"

namespace artshow::admin {

// The table of applied migrations: a version per row.
inline constexpr std::string_view kMigrationTable = "schema_migration";

// Applies, in order, each of `migrations` whose version the database has
// not recorded, and records it; `progress` hears one line per migration.
// Refuses, before changing anything, a database whose record has a version
// newer than the newest of `migrations`; a record with a gap (a version
// recorded while an earlier one is not) goes on from the gap, applying what
// follows it again. A migration that fails stops the run: the
// ones before it stay recorded, it is not, and running again goes on from it.
// Migrations from `again_from` on are applied even when recorded (they are
// idempotent): for a database that lost what one of them made. Returns the
// number of migrations applied.
Result<int> Migrate(db::Connection& conn, std::span<const Migration> migrations,
                    const std::function<void(const std::string&)>& progress,
                    std::int64_t again_from = std::numeric_limits<std::int64_t>::max());

}  // namespace artshow::admin
