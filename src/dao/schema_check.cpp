/*
 * Compares the connected database with what the service needs and names the migration to run when
 * they differ. FindSchemaGap first turns the migration record into a possible gap, then reads the
 * catalogue into four sets of names and walks kRequired, where a missing object of an earlier
 * migration takes the place of the record's gap. CheckSchema reduces that result to a plain pass
 * or failure. The code only reads, through the caller's handle, and keeps nothing between calls.
 */
#include "dao/schema_check.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

namespace artshow::dao {
namespace {

// MySQL's error number for a table that does not exist; ReadRecord takes it as "nothing applied
// yet" instead of a failure.
constexpr unsigned int kErNoSuchTable = 1146;

// Aggregates without GROUP BY give one row even for an empty table, where MAX is NULL; IFNULL
// makes that row (0, 0).
constexpr std::string_view kRecordSql = "SELECT COUNT(*), IFNULL(MAX(version), 0) FROM schema_migration";
// Each index as "table.name(column,column)".
constexpr std::string_view kIndexesSql =
    "SELECT CONCAT(TABLE_NAME, '.', INDEX_NAME, '(', GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), ')')"
    " FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() GROUP BY TABLE_NAME, INDEX_NAME";
constexpr std::string_view kTablesSql =
    "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()";
constexpr std::string_view kTriggersSql =
    "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()";
constexpr std::string_view kRoutinesSql =
    "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()";

enum class Kind { kIndex, kTable, kTrigger, kRoutine };

// One object that a migration makes. The name is looked up as an exact string, so an index must be
// spelled just as kIndexesSql builds it: columns in index order, a comma and no space between
// them.
struct Required {
  std::int64_t migration;
  Kind kind;
  std::string_view name;  // an index as "table.name(columns)"
};

// The statements that name an index (FORCE INDEX) name one of these; the
// others are what the point reads and the listing pages are planned on.
constexpr Required kRequired[] = {
    {1, Kind::kIndex, "art_show.idx_art_show_show_uid(show_uid)"},
    {1, Kind::kIndex, "art_show.idx_art_show_show_name(show_name,deleted_at)"},
    {1, Kind::kIndex, "art_show.idx_art_show_artist_uid(artist_uid,created_at)"},
    {1, Kind::kIndex, "art_show.idx_art_show_created_at(created_at)"},
    {1, Kind::kIndex, "art_show.idx_art_show_live_created_at(deleted_at,created_at)"},
    {1, Kind::kIndex, "art_show.idx_art_show_status_created_at(is_show,created_at)"},
    {1, Kind::kIndex, "art_show.idx_art_show_status_live_created_at(is_show,deleted_at,created_at)"},
    {1, Kind::kIndex, "artwork_price.idx_artwork_price_uid(artwork_price_uid)"},
    {1, Kind::kIndex, "artwork_price.idx_artwork_price_show_uid(show_uid,deleted_at)"},
    {1, Kind::kIndex, "artwork_price.idx_artwork_price_artwork_uid(artwork_uid)"},
    {1, Kind::kIndex, "show_apply.idx_show_apply_apply_uid(apply_uid)"},
    {1, Kind::kIndex, "show_apply.idx_show_apply_status(status,deleted_at)"},
    {1, Kind::kIndex, "show_rel.idx_show_rel_show_rel_uid(show_rel_uid)"},
    {1, Kind::kIndex, "show_rel.idx_show_rel_show_uid(show_uid,deleted_at)"},
    {1, Kind::kIndex, "show_rel.idx_show_rel_apply_uid(apply_uid,deleted_at)"},
    {1, Kind::kIndex, "sale_address.idx_sale_address_parent_name(parent_name,deleted_at)"},
    {2, Kind::kTable, "show_uid_summary"},
    {2, Kind::kTable, "art_show_summary"},
    {2, Kind::kTable, "art_show_artist_names"},
    {2, Kind::kTable, "art_show_priced_artists"},
    {2, Kind::kTable, "summary_artist_lock"},
    {2, Kind::kTable, "art_show_priced_summary"},
    {2, Kind::kTable, "show_apply_summary"},
    {2, Kind::kRoutine, "summary_count_priced_artist"},
    {2, Kind::kRoutine, "summary_status_group"},
    {2, Kind::kRoutine, "summary_count_show"},
    {2, Kind::kRoutine, "summary_change_show"},
    {2, Kind::kRoutine, "summary_shares_changed"},
    {2, Kind::kRoutine, "summary_count_links"},
    {2, Kind::kRoutine, "summary_rebuild"},
    {2, Kind::kTrigger, "art_show_summary_insert"},
    {2, Kind::kTrigger, "art_show_summary_delete"},
    {2, Kind::kTrigger, "art_show_summary_update"},
    {2, Kind::kTrigger, "show_rel_summary_insert"},
    {2, Kind::kTrigger, "show_rel_summary_delete"},
    {2, Kind::kTrigger, "show_rel_summary_update"},
    {2, Kind::kTrigger, "artwork_price_summary_insert"},
    {2, Kind::kTrigger, "artwork_price_summary_delete"},
    {2, Kind::kTrigger, "artwork_price_summary_update"},
    {2, Kind::kTrigger, "show_apply_summary_insert"},
    {2, Kind::kTrigger, "show_apply_summary_delete"},
    {2, Kind::kTrigger, "show_apply_summary_update"},
    {3, Kind::kTable, "creation_claim"},
};

// Position is the version minus 1: version 2 is "002_summaries".
constexpr std::string_view kMigrationNames[] = {"001_indexes", "002_summaries", "003_creation_claims"};
// Raising kSchemaVersion without adding a name stops the build here; otherwise MigrationName would
// read past the end of the array.
static_assert(std::size(kMigrationNames) == kSchemaVersion);

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kIndex:
      return "index";
    case Kind::kTable:
      return "table";
    case Kind::kTrigger:
      return "trigger";
    case Kind::kRoutine:
      return "procedure";
  }
  // Reached only by a value outside the enumerators; it keeps the function from ending without a
  // return.
  return "object";
}

// The tail of a message, so it starts with the colon: Advice(2) names migration 002_summaries.
std::string Advice(std::int64_t migration) {
  return ": run `artshow-admin migrate` (migration " + MigrationName(migration) + "), then start the service again";
}

// Collects the first column of the result. No rows give an empty set, not a failure, so each
// required name of that kind then counts as missing. std::less<> lets the set be searched by
// string_view without building a string.
Result<std::set<std::string, std::less<>>> ReadNames(db::Handle& handle, std::string_view sql) {
  auto rows = handle.Query(sql, {});
  if (!rows) return Fail("cannot read the database's catalogue: " + rows.error().message);
  std::set<std::string, std::less<>> names;
  for (std::size_t r = 0; r < rows->RowCount(); ++r) names.insert(db::ToText(rows->At(r, 0)));
  return names;
}

// The recorded migrations: how many and the newest; none without the table.
Result<std::pair<std::int64_t, std::int64_t>> ReadRecord(db::Handle& handle) {
  auto rows = handle.Query(kRecordSql, {});
  if (!rows) {
    // A database that was never migrated has no such table: (0, 0) lets RecordGap report migration
    // 1, while other errors still fail.
    if (rows.error().db_errno == kErNoSuchTable) return std::pair<std::int64_t, std::int64_t>{0, 0};
    return Fail("cannot read the migration record: " + rows.error().message);
  }
  if (rows->Empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return std::pair{db::ToInt64(rows->At(0, 0)), db::ToInt64(rows->At(0, 1))};
}

// An index of the required one's table and name but other columns, or "".
std::string OtherColumns(const std::set<std::string, std::less<>>& present, const Required& required) {
  if (required.kind != Kind::kIndex) return {};
  // The prefix keeps the opening bracket, so that an index whose name merely begins alike does not
  // match: "show_rel.idx_show_rel_show_uid(" finds that index with any column list.
  const std::string_view prefix = required.name.substr(0, required.name.find('(') + 1);
  // The set is sorted, so the first entry not below the prefix is the match if there is one.
  const auto it = present.lower_bound(prefix);
  return it != present.end() && it->starts_with(prefix) ? *it : std::string();
}

// Judges the record by its two numbers alone, in this order: nothing applied, a hole, too old. A
// record newer than kSchemaVersion gives no gap.
std::optional<SchemaGap> RecordGap(std::int64_t count, std::int64_t newest) {
  if (count == 0) {
    return SchemaGap{1, "the database has no migration applied (table schema_migration is missing or empty)" +
                            Advice(1)};
  }
  // Versions count up from 1, so without a hole the count equals the newest. With 1 and 3 recorded
  // it is 2 against 3; the numbers do not tell which one is absent, so the gap is put at migration
  // 1.
  if (count != newest) {
    return SchemaGap{1, "the database's migration record has a gap (" + std::to_string(count) +
                            " migrations recorded, the newest " + std::to_string(newest) + ")" + Advice(1)};
  }
  // With newest 1 the gap is migration 2, and FindSchemaGap still checks the objects of migration
  // 1.
  if (newest < kSchemaVersion) {
    return SchemaGap{newest + 1, "the database has migrations up to " + MigrationName(newest) +
                                     ", this service needs " + MigrationName(kSchemaVersion) + Advice(newest + 1)};
  }
  return std::nullopt;
}

}  // namespace

std::string MigrationName(std::int64_t version) {
  // The range test guards the array index; 0 or 4 comes back as plain digits.
  if (version >= 1 && version <= kSchemaVersion) return std::string(kMigrationNames[version - 1]);
  return std::to_string(version);
}

Result<std::optional<SchemaGap>> FindSchemaGap(db::Handle& handle) {
  auto record = ReadRecord(handle);
  if (!record) return Fail(record.error());
  std::optional<SchemaGap> gap = RecordGap(record->first, record->second);

  // Whatever the record says, what a statement needs must be there: an
  // index dropped by hand is reported as the migration that makes it.
  auto indexes = ReadNames(handle, kIndexesSql);
  auto tables = ReadNames(handle, kTablesSql);
  auto triggers = ReadNames(handle, kTriggersSql);
  auto routines = ReadNames(handle, kRoutinesSql);
  // All four results are tested before the loop below dereferences them, so an unreadable
  // catalogue is a failure even when the record already shows a gap.
  for (auto* names : {&indexes, &tables, &triggers, &routines}) {
    if (!*names) return Fail(names->error());
  }
  for (const Required& required : kRequired) {
    // From here on no entry can give an earlier gap than the record's. This needs kRequired to
    // stay in ascending order of migration. With a gap at 2, a missing index of migration 1 is
    // reported instead; if those are all present, the walk stops at the first entry of migration
    // 2.
    if (gap && gap->migration <= required.migration) break;
    const auto& present = required.kind == Kind::kIndex     ? *indexes
                          : required.kind == Kind::kTable   ? *tables
                          : required.kind == Kind::kTrigger ? *triggers
                                                            : *routines;
    if (present.contains(required.name)) continue;
    // The exact name was not found above, so an index found here has the right name and the wrong
    // columns.
    if (auto other = OtherColumns(present, required); !other.empty()) {
      // Adding an index leaves one of the same name alone: it must go first.
      return SchemaGap{required.migration, "the database's index " + other + " is not " +
                                               std::string(required.name) + ": drop it" +
                                               Advice(required.migration)};
    }
    return SchemaGap{required.migration, "the database lacks the " + std::string(KindName(required.kind)) + " " +
                                             std::string(required.name) + Advice(required.migration)};
  }
  return gap;
}

// An unreadable catalogue and a found gap both come out as a failure; only the text tells them
// apart.
Status CheckSchema(db::Handle& handle) {
  auto gap = FindSchemaGap(handle);
  if (!gap) return Fail(gap.error());
  if (*gap) return Fail((*gap)->line);
  return Ok();
}

}  // namespace artshow::dao
