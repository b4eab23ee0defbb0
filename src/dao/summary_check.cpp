/*
 * Checks the summaries in two steps, first the recorded version, then the number of triggers
 * present, and stops at the first that falls short. Shortfalls go through Outdated, which names
 * the migration to run; other query errors are passed on as read failures without that advice.
 */
#include "dao/summary_check.h"

#include <string>
#include <string_view>

namespace artshow::dao {
namespace {

constexpr std::string_view kVersionSql = "SELECT version FROM summary_version WHERE id = 1";
// The triggers that keep the summaries, all twelve of them.
constexpr std::string_view kTriggersSql =
    "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND TRIGGER_NAME IN ("
    "'art_show_summary_insert','art_show_summary_delete','art_show_summary_update',"
    "'show_rel_summary_insert','show_rel_summary_delete','show_rel_summary_update',"
    "'artwork_price_summary_insert','artwork_price_summary_delete','artwork_price_summary_update',"
    "'show_apply_summary_insert','show_apply_summary_delete','show_apply_summary_update')";
// Must equal the number of names listed in kTriggersSql: a higher value would fail each start, a
// lower one would let a missing trigger pass.
constexpr std::int64_t kTriggers = 12;
constexpr unsigned int kErNoSuchTable = 1146;

// Returns the unexpected value itself, which CheckSummaries can return directly as its Status.
std::unexpected<Error> Outdated(const std::string& what) {
  return Fail("the database's listing summaries are " + what + ": run " + std::string(kSummaryMigration) +
              " on it, then start the service again");
}

}  // namespace

Status CheckSummaries(db::CallPool pool) {
  auto version = pool.Query(kVersionSql, {});
  if (!version) {
    if (version.error().db_errno == kErNoSuchTable) return Outdated("missing (no table summary_version)");
    return Fail("cannot read the summary version: " + version.error().message);
  }
  if (version->Empty()) return Outdated("missing (no row in summary_version)");
  const std::int64_t found = db::ToInt64(version->At(0, 0));
  // Only an older version fails: 1 is refused, while 2 and anything newer go on to the trigger
  // count.
  if (found < kSummaryVersion) {
    return Outdated("of version " + std::to_string(found) + ", older than " + std::to_string(kSummaryVersion));
  }
  auto triggers = pool.Query(kTriggersSql, {});
  if (!triggers) return Fail("cannot read the summary triggers: " + triggers.error().message);
  // COUNT(*) gives one row even when nothing matches; an empty result is still taken as 0
  // triggers, so it ends as incomplete.
  const std::int64_t present = triggers->Empty() ? 0 : db::ToInt64(triggers->At(0, 0));
  if (present < kTriggers) {
    return Outdated("incomplete (" + std::to_string(present) + " of " + std::to_string(kTriggers) + " triggers)");
  }
  return Ok();
}

}  // namespace artshow::dao
