/*
 * Puts the session in utf8mb4, makes sure the record table exists, and reduces the recorded
 * versions to the length of their unbroken run from 1. The migrations after that run are then
 * applied in order, each script split into statements and run one by one, its record row written
 * last. No transaction is opened around a script, so a failure leaves its earlier statements in
 * effect, and the next run starts that script from its first statement again.
 */
#include "migrate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "db/script.h"

namespace artshow::admin {
namespace {

constexpr std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS schema_migration ("
    " version    INT          NOT NULL,"
    " name       VARCHAR(256) NOT NULL,"
    " applied_at DATETIME     NOT NULL,"
    " PRIMARY KEY (version)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
// Ascending order matters: RecordedVersion finds the unbroken run in a single pass.
constexpr std::string_view kAppliedSql = "SELECT version FROM schema_migration ORDER BY version";
// A migration applied again already has its row, so the duplicate key only refreshes the name and
// applied_at keeps the time of the first insert.
constexpr std::string_view kRecordSql =
    "INSERT INTO schema_migration (version, name, applied_at) VALUES (?, ?, UTC_TIMESTAMP())"
    " ON DUPLICATE KEY UPDATE name = VALUES(name)";
// The migrations' procedures and triggers keep the character set they were
// created under; the tables are utf8mb4.
constexpr std::string_view kSessionSql = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";

std::string Seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// The newest version n of the unbroken record 1..n, or why the record
// cannot be continued. A version recorded beyond a gap (the record was
// changed by hand) is applied again with the missing one.
Result<std::int64_t> RecordedVersion(const std::vector<std::int64_t>& recorded, std::int64_t newest_known) {
  // With 1, 2 and 4 recorded and 5 the newest known, this ends at 2, so Migrate applies 3, 4 and
  // 5. An empty record gives 0.
  std::int64_t unbroken = 0;
  for (std::int64_t version : recorded) {
    if (version > newest_known) {
      return Fail("the database records migration " + std::to_string(version) + ", newer than the newest this " +
                  "artshow-admin knows (" + std::to_string(newest_known) +
                  "): migrate it with the artshow-admin of the service that applied it");
    }
    if (version == unbroken + 1) ++unbroken;
  }
  return unbroken;
}

Status Apply(db::Connection& conn, const Migration& migration) {
  const std::vector<std::string> statements = db::SplitSqlScript(migration.sql);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (auto ok = conn.Command(statements[i]); !ok) {
      return Fail("migration " + std::string(migration.name) + " failed at its statement " + std::to_string(i + 1) +
                  " of " + std::to_string(statements.size()) + ": " + ok.error().message +
                  " (it is not recorded; run artshow-admin migrate again once the cause is gone)");
    }
  }
  if (auto ok = conn.Exec(kRecordSql, {std::int64_t{migration.version}, std::string(migration.name)}); !ok) {
    return Fail("recording migration " + std::string(migration.name) + ": " + ok.error().message);
  }
  return Ok();
}

}  // namespace

Result<int> Migrate(db::Connection& conn, std::span<const Migration> migrations,
                    const std::function<void(const std::string&)>& progress, std::int64_t again_from) {
  if (auto ok = conn.Command(kSessionSql); !ok) return Fail(ok.error().message);
  if (auto ok = conn.Command(kCreateTableSql); !ok) {
    return Fail("creating " + std::string(kMigrationTable) + ": " + ok.error().message);
  }
  auto rows = conn.Query(kAppliedSql, {});
  if (!rows) return Fail("reading " + std::string(kMigrationTable) + ": " + rows.error().message);
  std::vector<std::int64_t> recorded;
  for (std::size_t r = 0; r < rows->RowCount(); ++r) recorded.push_back(db::ToInt64(rows->At(r, 0)));
  // back() is the newest because the list is in version order. With no migrations, 0 makes any
  // recorded version from 1 up a refusal.
  const std::int64_t newest_known = migrations.empty() ? 0 : migrations.back().version;
  auto version = RecordedVersion(recorded, newest_known);
  if (!version) return Fail(version.error());

  int applied = 0;
  for (const Migration& migration : migrations) {
    // Skipped only when recorded without a gap and below again_from. With 3 recorded and
    // again_from 2, migration 1 is skipped and 2, 3 and later ones run.
    if (migration.version <= *version && migration.version < again_from) continue;
    // Looks in the full record, not the unbroken run, so a version beyond a gap is reported as
    // applied again.
    const bool again = std::ranges::find(recorded, std::int64_t{migration.version}) != recorded.end();
    const auto started = std::chrono::steady_clock::now();
    if (auto ok = Apply(conn, migration); !ok) return Fail(ok.error());
    progress(std::string(again ? "applied again " : "applied ") + std::string(migration.name) + " in " +
             Seconds(std::chrono::steady_clock::now() - started));
    ++applied;
  }
  if (applied == 0 && !migrations.empty()) {
    progress("up to date: the database has every migration, the newest " + std::string(migrations.back().name));
  }
  return applied;
}

}  // namespace artshow::admin
