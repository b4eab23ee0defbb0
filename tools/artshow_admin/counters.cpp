/*
 * Compares the stored summary tables with fresh counts of the rows they summarise, gives one line
 * of text per difference, and can have the database rebuild the summaries. A check runs inside one
 * read-only snapshot and takes three forms. Counts per status or group are read from both sides
 * and matched in CompareKeyed, one overall total is compared directly, and the reference counts
 * per key are compared by the SQL itself, so that ReportKey only words the result. The first query
 * that fails ends the check with its error, and the lines gathered so far are dropped.
 */
#include "counters.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>

namespace artshow::admin {
namespace {

using Counts = std::map<std::int64_t, std::int64_t>;  // key -> count

// art_show rows without a status are summed under this status.
constexpr std::int64_t kNoStatus = -32768;

// Both sides are read in one snapshot of a read-only transaction.
constexpr std::string_view kBeginSnapshot = "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

// --- summaries kept per status ------------------------------------------------

constexpr std::string_view kShowStatusesSql = "SELECT DISTINCT IFNULL(is_show, -32768) FROM art_show";
// Rows of show_apply without a status are left out, and "status = ?" would not match them either,
// so this table needs no substitute for NULL.
constexpr std::string_view kApplyStatusesSql = "SELECT DISTINCT status FROM show_apply WHERE status IS NOT NULL";

constexpr std::string_view kSummaryPackagesSql = "SELECT status, SUM(packages) FROM art_show_summary GROUP BY status";
// Removed packages count here too, as there is no condition on deleted_at; the live count below
// has one.
constexpr std::string_view kRowsPackagesSql = "SELECT count(*) FROM art_show as a WHERE a.is_show in (?)";
// NULL matches neither "in (?)" nor "= ?", so packages without a status need a statement of their
// own for each column.
constexpr std::string_view kNoStatusRowsPackagesSql = "SELECT count(*) FROM art_show as a WHERE a.is_show IS NULL";

constexpr std::string_view kSummaryLiveSql = "SELECT status, SUM(live) FROM art_show_summary GROUP BY status";
constexpr std::string_view kRowsLiveSql = "SELECT count(*) FROM art_show WHERE is_show = ? AND deleted_at is null";
constexpr std::string_view kNoStatusRowsLiveSql =
    "SELECT count(*) FROM art_show WHERE is_show IS NULL AND deleted_at is null";

constexpr std::string_view kSummaryRelRowsSql = "SELECT status, SUM(rel_rows) FROM art_show_summary GROUP BY status";
// Counts joined rows, not packages: a package with three live links gives 3, and one with no live
// link still gives 1 through the left join. Links are filtered inside the subquery; a filter in
// the outer WHERE would lose packages whose links are all removed.
constexpr std::string_view kRowsRelRowsSql =
    "SELECT count(*) FROM art_show as a left join  ( select * from show_rel where  deleted_at is  null )  as c on "
    "a.show_uid = c.show_uid  WHERE  a.is_show in (?) AND a.deleted_at is null";
constexpr std::string_view kNoStatusRowsRelRowsSql =
    "SELECT count(*) FROM art_show as a left join  ( select * from show_rel where  deleted_at is  null )  as c on "
    "a.show_uid = c.show_uid  WHERE  a.is_show IS NULL AND a.deleted_at is null";

constexpr std::string_view kSummaryApplyRowsSql =
    "SELECT status, SUM(apply_rows) FROM art_show_summary GROUP BY status";
// Removed packages and removed links both count here. A live package with two links, one of them
// removed, adds 2 to this count but 1 to rel_rows.
constexpr std::string_view kRowsApplyRowsSql =
    "SELECT count(*) FROM art_show as a left join  show_rel as b on b.show_uid = a.show_uid WHERE a.is_show = ?";
constexpr std::string_view kNoStatusRowsApplyRowsSql =
    "SELECT count(*) FROM art_show as a left join  show_rel as b on b.show_uid = a.show_uid WHERE a.is_show IS NULL";

constexpr std::string_view kSummaryArtistNamesSql =
    "SELECT status, SUM(artist_names) FROM art_show_summary GROUP BY status";
// COUNT(DISTINCT) skips packages whose artist_name is NULL and takes names that are equal in the
// column's collation as one.
constexpr std::string_view kRowsArtistNamesSql =
    "SELECT COUNT(DISTINCT(artist_name)) FROM art_show WHERE is_show = ? AND deleted_at is null";
constexpr std::string_view kNoStatusRowsArtistNamesSql =
    "SELECT COUNT(DISTINCT(artist_name)) FROM art_show WHERE is_show IS NULL AND deleted_at is null";

constexpr std::string_view kSummaryApplyLiveSql = "SELECT status, SUM(live) FROM show_apply_summary GROUP BY status";
constexpr std::string_view kRowsApplyLiveSql =
    "SELECT count(*) FROM show_apply WHERE status = ? AND deleted_at IS NULL";

// A summary column kept per status and slot, and how its rows are counted
// for one status.
struct StatusCount {
  std::string_view table;
  std::string_view column;
  std::string_view summary_sql;   // status, sum over the slots
  std::string_view statuses_sql;  // the statuses of the rows
  std::string_view rows_sql;      // the count for the status bound
  // The count for kNoStatus; empty where kNoStatus is a status like any other.
  std::string_view no_status_rows_sql;
};

constexpr StatusCount kStatusCounts[] = {
    {"art_show_summary", "packages", kSummaryPackagesSql, kShowStatusesSql, kRowsPackagesSql, kNoStatusRowsPackagesSql},
    {"art_show_summary", "live", kSummaryLiveSql, kShowStatusesSql, kRowsLiveSql, kNoStatusRowsLiveSql},
    {"art_show_summary", "rel_rows", kSummaryRelRowsSql, kShowStatusesSql, kRowsRelRowsSql, kNoStatusRowsRelRowsSql},
    {"art_show_summary", "apply_rows", kSummaryApplyRowsSql, kShowStatusesSql, kRowsApplyRowsSql,
     kNoStatusRowsApplyRowsSql},
    {"art_show_summary", "artist_names", kSummaryArtistNamesSql, kShowStatusesSql, kRowsArtistNamesSql,
     kNoStatusRowsArtistNamesSql},
    {"show_apply_summary", "live", kSummaryApplyLiveSql, kApplyStatusesSql, kRowsApplyLiveSql, {}},
};

// The live packages of every status at once.
constexpr std::string_view kSummaryTotalLiveSql = "SELECT SUM(live) FROM art_show_summary";
constexpr std::string_view kRowsTotalLiveSql = "SELECT count(*) FROM art_show WHERE deleted_at is null";

// Distinct artists of priced live packages per status group.
constexpr std::string_view kSummaryPricedSql =
    "SELECT status_group, SUM(artists) FROM art_show_priced_summary GROUP BY status_group";
// Statuses 1 and 2 are counted together, so an artist with packages in both counts once; adding up
// two counts per status would give 2. The join demands at least one price row, and DISTINCT keeps
// further price rows from raising the count.
constexpr std::string_view kRowsNotShowSql =
    "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  b.show_uid = a.show_uid "
    "WHERE a.is_show in (1,2) and a.deleted_at is null";
constexpr std::string_view kRowsShowHisSql =
    "SELECT COUNT(DISTINCT(a.artist_uid)) FROM art_show as a join artwork_price as b  on  b.show_uid = a.show_uid "
    "WHERE a.is_show = 3 and a.deleted_at is null";

// Ties a status_group value of the summary to the statement that counts its artists.
struct PricedGroup {
  std::int64_t group;
  std::string_view rows_sql;
};
// Group 1 covers statuses 1 and 2, group 3 only status 3. The CASE in kPricedArtistsSql uses the
// same numbers, and the two must stay in step.
constexpr PricedGroup kPricedGroups[] = {{1, kRowsNotShowSql}, {3, kRowsShowHisSql}};

// --- reference counts per key -------------------------------------------------
// Each statement counts the rows per key and joins them with the summary
// both ways, in the tables' collation (keys that compare equal there are one
// key). It returns only the keys where the two differ: the key columns, then
// whether the summary has the key (1 or 0), then per counted column the
// summary's value (0 where it has no key) and the rows' count. A summary key
// whose counts are all 0 is no key.

constexpr std::string_view kArtistNamesSql =
    "WITH counted AS ("
    " SELECT IFNULL(is_show, -32768) AS status, artist_name, COUNT(*) AS packages FROM art_show"
    " WHERE deleted_at IS NULL AND artist_name IS NOT NULL GROUP BY IFNULL(is_show, -32768), artist_name) "
    "SELECT n.status, n.artist_name, 1, n.packages, IFNULL(c.packages, 0) FROM art_show_artist_names AS n"
    " LEFT JOIN counted AS c ON c.status = n.status AND c.artist_name = n.artist_name"
    " WHERE n.packages <> IFNULL(c.packages, 0) "
    "UNION ALL "
    "SELECT c.status, c.artist_name, 0, 0, c.packages FROM counted AS c"
    " LEFT JOIN art_show_artist_names AS n ON n.status = c.status AND n.artist_name = c.artist_name"
    " WHERE n.status IS NULL "
    "ORDER BY 1, 2";

// Live packages of statuses 1 and 2 (group 1) or 3 (group 3) that some
// artwork_price row, removed or not, joins.
constexpr std::string_view kPricedArtistsSql =
    "WITH counted AS ("
    " SELECT status_group, artist_uid, COUNT(*) AS packages FROM ("
    "  SELECT CASE WHEN a.is_show IN (1, 2) THEN 1 ELSE 3 END AS status_group, a.artist_uid FROM art_show AS a"
    "  WHERE a.deleted_at IS NULL AND a.is_show IN (1, 2, 3) AND a.artist_uid IS NOT NULL"
    "  AND EXISTS (SELECT 1 FROM artwork_price AS p WHERE p.show_uid = a.show_uid)) AS priced"
    " GROUP BY status_group, artist_uid) "
    "SELECT p.status_group, p.artist_uid, 1, p.packages, IFNULL(c.packages, 0) FROM art_show_priced_artists AS p"
    " LEFT JOIN counted AS c ON c.status_group = p.status_group AND c.artist_uid = p.artist_uid"
    " WHERE p.packages <> IFNULL(c.packages, 0) "
    "UNION ALL "
    "SELECT c.status_group, c.artist_uid, 0, 0, c.packages FROM counted AS c"
    " LEFT JOIN art_show_priced_artists AS p ON p.status_group = c.status_group AND p.artist_uid = c.artist_uid"
    " WHERE p.status_group IS NULL "
    "ORDER BY 1, 2";

// Per show_uid: every show_rel row, the live ones, every artwork_price row.
constexpr std::string_view kShowUidSql =
    "WITH counted AS ("
    " SELECT show_uid, SUM(links) AS links, SUM(live_links) AS live_links, SUM(prices) AS prices FROM ("
    "  SELECT show_uid, 1 AS links, deleted_at IS NULL AS live_links, 0 AS prices FROM show_rel"
    "  UNION ALL SELECT show_uid, 0, 0, 1 FROM artwork_price) AS r"
    " WHERE show_uid IS NOT NULL GROUP BY show_uid) "
    "SELECT s.show_uid, 1, s.links, IFNULL(c.links, 0), s.live_links, IFNULL(c.live_links, 0),"
    " s.prices, IFNULL(c.prices, 0) FROM show_uid_summary AS s LEFT JOIN counted AS c ON c.show_uid = s.show_uid"
    " WHERE s.links <> IFNULL(c.links, 0) OR s.live_links <> IFNULL(c.live_links, 0)"
    " OR s.prices <> IFNULL(c.prices, 0) "
    "UNION ALL "
    "SELECT c.show_uid, 0, 0, c.links, 0, c.live_links, 0, c.prices FROM counted AS c"
    " LEFT JOIN show_uid_summary AS s ON s.show_uid = c.show_uid WHERE s.show_uid IS NULL "
    "ORDER BY 1";

struct KeyColumn {
  std::string_view name;
  bool text;  // written quoted
};

// Describes the result columns of one statement. ReportKey finds values by position alone, so keys
// and counts must be listed in the order in which the statement selects them.
struct ReferenceCheck {
  std::string_view table;
  std::vector<KeyColumn> keys;
  std::vector<std::string_view> counts;
  std::string_view sql;
};

const ReferenceCheck kReferenceChecks[] = {
    {"art_show_artist_names", {{"status", false}, {"artist_name", true}}, {"packages"}, kArtistNamesSql},
    {"art_show_priced_artists", {{"status_group", false}, {"artist_uid", true}}, {"packages"}, kPricedArtistsSql},
    {"show_uid_summary", {{"show_uid", true}}, {"links", "live_links", "prices"}, kShowUidSql},
};

// --- rebuilding ----------------------------------------------------------------
// The migration's last statement: one transaction of its own, which holds
// the rows still while it runs and rolls back on failure (see
// db/migrations/002_summaries.sql).
constexpr std::string_view kRebuildSql = "CALL summary_rebuild()";

// --- reading --------------------------------------------------------------------

Result<std::int64_t> CountRows(db::Connection& conn, std::string_view sql, const db::Params& params = {}) {
  auto rows = conn.Query(sql, params);
  if (!rows) return Fail(rows.error());
  // Only the first column of the first row is read; a result without rows counts as 0.
  return rows->Empty() ? 0 : db::ToInt64(rows->At(0, 0));
}

// The rows of a two-column statement: key, count.
Result<Counts> ReadCounts(db::Connection& conn, std::string_view sql) {
  auto rows = conn.Query(sql, {});
  if (!rows) return Fail(rows.error());
  Counts counts;
  // A repeated key would overwrite the earlier count, so the statement has to group by its first
  // column, as the summary statements passed here do.
  for (std::size_t r = 0; r < rows->RowCount(); ++r) counts[db::ToInt64(rows->At(r, 0))] = db::ToInt64(rows->At(r, 1));
  return counts;
}

Result<std::set<std::int64_t>> ReadKeys(db::Connection& conn, std::string_view sql) {
  auto rows = conn.Query(sql, {});
  if (!rows) return Fail(rows.error());
  std::set<std::int64_t> keys;
  // The set drops duplicates and later gives the keys in ascending order, which fixes the order of
  // the reported lines.
  for (std::size_t r = 0; r < rows->RowCount(); ++r) keys.insert(db::ToInt64(rows->At(r, 0)));
  return keys;
}

// --- reporting ------------------------------------------------------------------

std::string Quoted(const std::string& text) {
  // Keeps a key on one line of the report and its end recognisable: a"b is written "a\"b", and a
  // newline becomes a backslash and an n. Backslashes are doubled so that such a pair in the text
  // itself stays distinct from a newline.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Words one difference, for example: show_apply_summary status=2 live: summary 5, rows 4.
std::string Line(std::string_view table, const std::string& key, std::string_view column, std::int64_t summary,
                 std::int64_t rows) {
  return std::string(table) + " " + key + " " + std::string(column) + ": summary " + std::to_string(summary) +
         ", rows " + std::to_string(rows);
}

// --- comparing ------------------------------------------------------------------

// A summary kept per key against the rows' count for each key that either
// side has.
Status CompareKeyed(std::string_view table, std::string_view key_name, std::string_view column, const Counts& summary,
                    std::set<std::int64_t> keys, const std::function<Result<std::int64_t>(std::int64_t)>& count_rows,
                    Differences& out) {
  // The keys arrive by value and are widened by those of the summary, so a key known to one side
  // only is checked too. With summary {1: 5, 4: 0} and row keys {1, 3}, the keys checked are 1, 3
  // and 4.
  for (const auto& [key, value] : summary) keys.insert(key);
  for (std::int64_t key : keys) {
    auto rows = count_rows(key);
    if (!rows) return Fail(rows.error());
    auto kept = summary.find(key);
    // A key absent from the summary stands for 0. It is reported only if it has rows, just as a
    // kept 0 without rows is no difference.
    const std::int64_t value = kept == summary.end() ? 0 : kept->second;
    if (value != *rows)
      out.push_back(Line(table, std::string(key_name) + "=" + std::to_string(key), column, value, *rows));
  }
  return Ok();
}

Status CompareStatusCount(db::Connection& conn, const StatusCount& count, Differences& out) {
  auto summary = ReadCounts(conn, count.summary_sql);
  if (!summary) return Fail(summary.error());
  auto statuses = ReadKeys(conn, count.statuses_sql);
  if (!statuses) return Fail(statuses.error());
  // Binding kNoStatus would not find the rows it stands for, since their is_show is NULL, so that
  // key switches to the IS NULL statement. Where the entry has no such statement, the value is
  // bound like any other status.
  auto count_rows = [&](std::int64_t status) {
    if (status == kNoStatus && !count.no_status_rows_sql.empty()) return CountRows(conn, count.no_status_rows_sql);
    return CountRows(conn, count.rows_sql, {status});
  };
  return CompareKeyed(count.table, "status", count.column, *summary, std::move(*statuses), count_rows, out);
}

Status ComparePricedGroups(db::Connection& conn, Differences& out) {
  auto summary = ReadCounts(conn, kSummaryPricedSql);
  if (!summary) return Fail(summary.error());
  // Both known groups are put in beforehand, so a group that has artists but no summary row is
  // still noticed.
  std::set<std::int64_t> groups;
  for (const PricedGroup& g : kPricedGroups) groups.insert(g.group);
  // A group found only in the summary, say 2, counts 0 rows here, so it is reported when its
  // stored sum is not 0.
  auto count_rows = [&](std::int64_t group) -> Result<std::int64_t> {
    for (const PricedGroup& g : kPricedGroups) {
      if (g.group == group) return CountRows(conn, g.rows_sql);
    }
    return 0;  // no package belongs to any other group
  };
  return CompareKeyed("art_show_priced_summary", "status_group", "artists", *summary, std::move(groups), count_rows,
                      out);
}

// Adds a check over all statuses to the ones per status. It cannot replace them: one status too
// high by 1 and another too low by 1 leave the total equal.
Status CompareTotalLive(db::Connection& conn, Differences& out) {
  auto summary = CountRows(conn, kSummaryTotalLiveSql);
  if (!summary) return Fail(summary.error());
  auto rows = CountRows(conn, kRowsTotalLiveSql);
  if (!rows) return Fail(rows.error());
  if (*summary != *rows) out.push_back(Line("art_show_summary", "all statuses", "live", *summary, *rows));
  return Ok();
}

// Joins the key columns, which come first in the row, into text such as status=1 artist_name="x".
// Text values are quoted because they may contain spaces, which also separate the columns.
std::string KeyText(const ReferenceCheck& check, const db::Rows& rows, std::size_t r) {
  std::string key;
  for (std::size_t k = 0; k < check.keys.size(); ++k) {
    const std::string value = db::ToText(rows.At(r, k));
    if (k > 0) key += ' ';
    key += std::string(check.keys[k].name) + "=" + (check.keys[k].text ? Quoted(value) : value);
  }
  return key;
}

// The lines of one differing key: one per count that differs.
void ReportKey(const ReferenceCheck& check, const db::Rows& rows, std::size_t r, Differences& out) {
  // Skips the key columns and the flag after them; each count then takes two columns, summary
  // before rows. For show_uid_summary, with one key column, first is 2, so links are in columns 2
  // and 3, live_links in 4 and 5, and prices in 6 and 7.
  const std::size_t first = check.keys.size() + 1;
  const bool present = db::ToInt64(rows.At(r, check.keys.size())) != 0;
  // Settled over all counts before any line is written, because the remark concerns the whole key:
  // a show_uid with links 2 and live_links 0 still has rows.
  bool has_rows = false;
  for (std::size_t c = 0; c < check.counts.size(); ++c) has_rows |= db::ToInt64(rows.At(r, first + 2 * c + 1)) != 0;
  const std::string key = KeyText(check, rows, r);
  for (std::size_t c = 0; c < check.counts.size(); ++c) {
    const std::int64_t summary = db::ToInt64(rows.At(r, first + 2 * c));
    const std::int64_t counted = db::ToInt64(rows.At(r, first + 2 * c + 1));
    // The statement returns a key as soon as one of its counts differs, so the others may well
    // agree.
    if (summary == counted) continue;
    std::string line = Line(check.table, key, check.counts[c], summary, counted);
    if (!present) line += " (key missing from the summary)";
    if (!has_rows) line += " (key has no rows)";
    out.push_back(std::move(line));
  }
}

// An empty result means that the table agrees. Keys are matched in the database and not here,
// since comparing them as bytes would split names that its collation treats as equal.
Status CompareReferenceCounts(db::Connection& conn, const ReferenceCheck& check, Differences& out) {
  auto rows = conn.Query(check.sql, {});
  if (!rows) return Fail(rows.error());
  for (std::size_t r = 0; r < rows->RowCount(); ++r) ReportKey(check, *rows, r, out);
  return Ok();
}

// Runs the comparisons in a fixed order, which is also the order of the report, and stops at the
// first that fails. Lines already in out are then incomplete, and the caller must not use them.
Status CompareAll(db::Connection& conn, Differences& out) {
  for (const StatusCount& count : kStatusCounts) {
    if (auto ok = CompareStatusCount(conn, count, out); !ok) return ok;
  }
  if (auto ok = CompareTotalLive(conn, out); !ok) return ok;
  if (auto ok = ComparePricedGroups(conn, out); !ok) return ok;
  for (const ReferenceCheck& check : kReferenceChecks) {
    if (auto ok = CompareReferenceCounts(conn, check, out); !ok) return ok;
  }
  return Ok();
}

}  // namespace

Result<Differences> CheckCounters(db::Connection& conn) {
  // If the snapshot cannot be opened, no comparison runs and there is no transaction to end.
  if (auto begun = conn.Command(kBeginSnapshot); !begun) return Fail(begun.error());
  Differences out;
  Status compared = CompareAll(conn, out);
  // The transaction is ended before either outcome is looked at, so a failed comparison also gets
  // its rollback before the function returns.
  Status ended = conn.Command(compared ? kCommit : kRollback);
  // The comparison's error comes first, as it is the cause; the result of the rollback after it is
  // not reported.
  if (!compared) return Fail(compared.error());
  // A failed commit fails the check even though the differences are already gathered.
  if (!ended) return Fail(ended.error());
  return out;
}

// The summaries change all at once, or, when the rebuild fails part-way,
// not at all.
Status RebuildSummaries(db::Connection& conn) {
  if (Status rebuilt = conn.Command(kRebuildSql); !rebuilt) {
    // Whatever failed, nothing of the rebuild stays: end any transaction
    // the failure left open.
    (void)conn.Command(kRollback);
    // The message is built from the error of the rebuild, not from the rollback, whose result is
    // ignored so that it cannot hide the cause.
    Error e("the rebuild failed and was rolled back, the summaries are as they were: " + rebuilt.error().message);
    return Fail(std::move(e));
  }
  return Ok();
}

// Sums up the number of lines, not of keys: one show_uid that is off in links and in prices makes
// "2 differences".
std::string Verdict(const Differences& differences) {
  if (differences.empty()) return "no difference";
  return std::to_string(differences.size()) + (differences.size() == 1 ? " difference" : " differences");
}

}  // namespace artshow::admin
