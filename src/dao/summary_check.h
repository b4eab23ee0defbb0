#pragma once
// The start-up check of the summaries the listings read: their tables and
// triggers are there and of the version this service expects.
#include "common/error.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::dao {

// The version of the summaries this service reads (table summary_version,
// written by the migration). 2: summary_rebuild runs as one transaction of
// its own, so `artshow-admin check-counters --repair` needs no table locks.
inline constexpr std::int64_t kSummaryVersion = 2;
inline constexpr const char* kSummaryMigration = "db/migrations/001_summaries.sql";

// Fails with one line naming the migration to run when the summary version
// row or any summary trigger is missing, or the version is older.
Status CheckSummaries(db::CallPool pool);

}  // namespace artshow::dao
