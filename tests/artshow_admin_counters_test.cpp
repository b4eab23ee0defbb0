// artshow-admin as a process, on a scratch database of its own, made as an
// operator's is: the bare tables (db/schema.sql) filled with rows, then
// `artshow-admin migrate`. The summaries agree with the rows (after writes
// too, and while writes go on, including the data fixes an operator makes
// by SQL); summaries made to drift are reported, and --repair rebuilds them;
// a database missing anything the service relies on is refused, naming the
// migration that makes it, and migrate puts it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "dao/schema_check.h"
#include "db/call_pool.h"
#include "db/connection.h"
#include "db/pool.h"
#include "support/admin.h"
#include "support/db.h"
#include "support/process.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

// scripts/test grants it to the test account, which creates and drops it.
constexpr const char* kScratchDb = "artshow_admin_test";

// Packages in several statuses and none, removed ones, two spellings of one
// artist name, links and artwork prices (live and removed, one UID with no
// package), and applications. Written before the summaries exist.
constexpr const char* kFixture[] = {
    "INSERT INTO art_show (show_uid, artist_name, artist_uid, is_show, deleted_at) VALUES"
    " ('u1', 'Li', 'a1', 1, NULL), ('u2', 'Li', 'a1', 1, NULL), ('u10', 'LI', 'a6', 1, NULL),"
    " ('u3', 'Wu', 'a2', 2, NULL), ('u4', 'Wu', 'a2', 2, '2024-01-02 00:00:00'),"
    " ('u5', 'Zhao', 'a3', 3, NULL), ('u6', NULL, 'a4', 3, NULL), ('u7', 'Qian', 'a5', NULL, NULL),"
    " ('u8', 'Li', 'a1', 4, '2024-01-02 00:00:00')",
    "INSERT INTO show_rel (show_rel_uid, show_uid, deleted_at) VALUES"
    " ('r1', 'u1', NULL), ('r2', 'u1', NULL), ('r3', 'u1', '2024-01-02 00:00:00'), ('r4', 'u3', NULL),"
    " ('r5', 'u4', NULL), ('r6', 'u5', '2024-01-02 00:00:00'), ('r7', 'u9', NULL)",
    "INSERT INTO artwork_price (artwork_price_uid, show_uid, deleted_at) VALUES"
    " ('p1', 'u1', NULL), ('p2', 'u3', '2024-01-02 00:00:00'), ('p3', 'u4', NULL), ('p4', 'u5', NULL),"
    " ('p5', 'u9', NULL)",
    "INSERT INTO show_apply (apply_uid, status, deleted_at) VALUES"
    " ('s1', 1, NULL), ('s2', 1, NULL), ('s3', 2, NULL), ('s4', 2, '2024-01-02 00:00:00'), ('s5', 3, NULL),"
    " ('s6', NULL, NULL)",
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Outcome = AdminOutcome;

std::unique_ptr<db::Connection> Open(const db::Settings& settings) {
  auto conn = db::Connection::Open(db::ToConnectParams(settings));
  EXPECT_TRUE(conn.has_value()) << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

void Command(db::Connection& conn, const std::string& sql) {
  auto ok = conn.Command(sql);
  ASSERT_TRUE(ok.has_value()) << sql << ": " << ok.error().message;
}

class AdminCheckCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = TestSettings();
    settings_.DbName = kScratchDb;
    db::Settings server = settings_;
    server.DbName.clear();
    server_ = Open(server);
    ASSERT_TRUE(server_);
    Command(*server_, std::string("DROP DATABASE IF EXISTS ") + kScratchDb);
    Command(*server_,
            std::string("CREATE DATABASE ") + kScratchDb + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    db_ = Open(settings_);
    ASSERT_TRUE(db_);
    ASSERT_NO_FATAL_FAILURE(RunSqlFile(*db_, "db/schema.sql"));
    for (const char* sql : kFixture) ASSERT_NO_FATAL_FAILURE(Sql(sql));
    dir_ = TempDir("admin");
    WriteFile(dir_ / "conf/conf.ini", IniFor(settings_));
  }
  void TearDown() override {
    db_.reset();
    if (server_) Command(*server_, std::string("DROP DATABASE IF EXISTS ") + kScratchDb);
  }

  void Migrate() {
    auto r = RunAdmin(dir_, {"migrate"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void Sql(const std::string& sql) { Command(*db_, sql); }

  Outcome Check(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"check-counters"};
    args.insert(args.end(), options.begin(), options.end());
    return RunAdmin(dir_, args);
  }

  void ExpectNoDifference(const std::string& when) {
    auto r = Check();
    EXPECT_EQ(r.status, 0) << when << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "no difference\n") << when;
  }

  db::Settings settings_;
  std::unique_ptr<db::Connection> server_, db_;
  fs::path dir_;
};

TEST_F(AdminCheckCounters, MigratedOldDatabaseAgreesWithItsRows) {
  // Before the migration there is nothing to compare: a failure, not a pass.
  auto before = Check();
  EXPECT_EQ(before.status, 2) << before.out;
  EXPECT_THAT(before.err, HasSubstr("art_show_summary"));

  ASSERT_NO_FATAL_FAILURE(Migrate());
  ExpectNoDifference("after the migration");
  // Counted by the triggers now; the second run recounts it, once.
  Sql("INSERT INTO art_show (show_uid, artist_name, artist_uid, is_show) VALUES ('u9', 'Sun', 'a7', 2)");
  ASSERT_NO_FATAL_FAILURE(Migrate());
  ExpectNoDifference("after the migration ran again");
  auto live = db_->Query("SELECT SUM(live) FROM art_show_summary", {});
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_EQ(db::ToInt64(live->At(0, 0)), 8) << "the live packages of the fixture and the one added";
}

// Every kind of row change after the migration, counted by the triggers.
TEST_F(AdminCheckCounters, WritesAfterTheMigrationKeepTheSummariesInStep) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  const char* writes[] = {
      "UPDATE art_show SET is_show = 3 WHERE show_uid = 'u2'",
      "UPDATE art_show SET deleted_at = NOW() WHERE show_uid = 'u1'",
      "UPDATE art_show SET deleted_at = NULL, is_show = NULL WHERE show_uid = 'u4'",
      "UPDATE art_show SET artist_name = 'Lee', artist_uid = 'a8' WHERE show_uid = 'u10'",
      "UPDATE art_show SET show_uid = 'u9' WHERE show_uid = 'u5'",
      "DELETE FROM art_show WHERE show_uid = 'u8'",
      "INSERT INTO art_show (show_uid, artist_name, artist_uid, is_show) VALUES ('u11', 'Zhao', 'a3', 3)",
      "UPDATE show_rel SET deleted_at = NOW() WHERE show_uid = 'u3'",
      "UPDATE show_rel SET show_uid = 'u11' WHERE show_rel_uid = 'r1'",
      "DELETE FROM show_rel WHERE show_rel_uid = 'r5'",
      "INSERT INTO show_rel (show_rel_uid, show_uid) VALUES ('r8', 'u7')",
      "DELETE FROM artwork_price WHERE show_uid = 'u4'",
      "UPDATE artwork_price SET show_uid = 'u2' WHERE artwork_price_uid = 'p2'",
      "INSERT INTO artwork_price (artwork_price_uid, show_uid) VALUES ('p6', 'u11')",
      "UPDATE show_apply SET status = 3 WHERE apply_uid = 's1'",
      "UPDATE show_apply SET deleted_at = NOW() WHERE apply_uid = 's3'",
      "UPDATE show_apply SET status = 2 WHERE apply_uid = 's6'",
      "DELETE FROM show_apply WHERE apply_uid = 's5'",
  };
  for (const char* sql : writes) {
    ASSERT_NO_FATAL_FAILURE(Sql(sql));
    ExpectNoDifference(sql);
  }
}

// One transaction that changes a package's status, adds a link and removes
// or restores an application: rows and several summaries at once.
Status WriteTogether(db::Connection& conn, const std::string& link_uid) {
  if (Status ok = conn.Command("BEGIN"); !ok) return ok;
  const std::pair<const char*, db::Params> statements[] = {
      {"UPDATE art_show SET is_show = IF(is_show = 1, 3, 1) WHERE show_uid IN ('u1', 'u2')", {}},
      {"INSERT INTO show_rel (show_rel_uid, show_uid) VALUES (?, 'u1')", {link_uid}},
      {"UPDATE show_apply SET deleted_at = IF(deleted_at IS NULL, NOW(), NULL) WHERE apply_uid = 's1'", {}},
  };
  for (const auto& [sql, params] : statements) {
    if (auto done = conn.Exec(sql, params); !done) {
      (void)conn.Command("ROLLBACK");
      return Fail(done.error());
    }
  }
  return conn.Command("COMMIT");
}

// The two sides are read in one snapshot: transactions that change rows and
// summaries together, committed while the check runs, never show as a
// difference.
TEST_F(AdminCheckCounters, WritesDuringTheCheckShowNoDifference) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  auto writer = Open(settings_);
  ASSERT_TRUE(writer);
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::string failure;
  std::thread writes([&] {
    for (int i = 0; !stop && failure.empty(); ++i) {
      if (Status ok = WriteTogether(*writer, "w" + std::to_string(i)); !ok) failure = ok.error().message;
      ++committed;
    }
  });
  for (int run = 0; run < 3; ++run) ExpectNoDifference("check " + std::to_string(run) + " during writes");
  stop = true;
  writes.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(committed.load(), 10) << "the writes ran alongside the checks";
  ExpectNoDifference("after the writes");
}

TEST_F(AdminCheckCounters, DriftedSummariesAreReportedAndRepaired) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  const char* drift[] = {
      "UPDATE art_show_summary SET live = live + 5 WHERE status = 2",
      "INSERT INTO art_show_summary (status, slot, packages) VALUES (7, 3, 2)",
      "DELETE FROM art_show_artist_names WHERE status = 3 AND artist_name = 'Zhao'",
      "INSERT INTO art_show_priced_artists (status_group, artist_uid, packages) VALUES (3, 'ghost', 1)",
      "UPDATE art_show_priced_summary SET artists = artists - 1 WHERE status_group = 1",
      "UPDATE show_uid_summary SET prices = prices + 1 WHERE show_uid = 'u1'",
      "DELETE FROM show_apply_summary WHERE status = 2",
  };
  for (const char* sql : drift) ASSERT_NO_FATAL_FAILURE(Sql(sql));
  const std::vector<std::string> differences = {
      "art_show_summary status=2 live: summary 6, rows 1",
      "art_show_summary all statuses live: summary 12, rows 7",
      "art_show_summary status=7 packages: summary 2, rows 0",
      "art_show_artist_names status=3 artist_name=\"Zhao\" packages: summary 0, rows 1 (key missing from the summary)",
      "art_show_priced_artists status_group=3 artist_uid=\"ghost\" packages: summary 1, rows 0 (key has no rows)",
      "art_show_priced_summary status_group=1 artists: summary 1, rows 2",
      "show_uid_summary show_uid=\"u1\" prices: summary 2, rows 1",
      "show_apply_summary status=2 live: summary 0, rows 1",
  };

  auto found = Check();
  EXPECT_EQ(found.status, 1) << found.err;
  auto lines = Lines(found.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "8 differences");
  lines.pop_back();
  EXPECT_THAT(lines, UnorderedElementsAreArray(differences));

  auto repaired = Check({"--repair"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  lines = Lines(repaired.out);
  ASSERT_EQ(lines.size(), differences.size() + 3) << repaired.out;
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 8), UnorderedElementsAreArray(differences));
  EXPECT_THAT(std::vector(lines.begin() + 8, lines.end()),
              ElementsAre("8 differences", "rebuilt the summaries from the rows", "after the repair: no difference"));

  ExpectNoDifference("after the repair");
  // The triggers go on from the rebuilt summaries.
  ASSERT_NO_FATAL_FAILURE(Sql("UPDATE art_show SET is_show = 1 WHERE show_uid = 'u3'"));
  ExpectNoDifference("after a write that follows the repair");
}

// A rebuild that fails part-way (here its last step, as a full disk would)
// is rolled back: the summaries stay as they were, drift included, instead
// of being left empty for the triggers to add to.
TEST_F(AdminCheckCounters, AMigrationBehindAnOpenTransactionStopsInTimeNamingTheTable) {
  auto holder = Open(settings_);
  ASSERT_TRUE(holder);
  Command(*holder, "BEGIN");
  ASSERT_TRUE(holder->Query("SELECT COUNT(*) FROM art_show", {}));  // holds its metadata lock until the end

  const auto started = std::chrono::steady_clock::now();
  auto r = RunAdmin(dir_, {"migrate"});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("migration 001_indexes failed at its statement 2 of 6: "
                               "001_indexes: waited 10 s for the metadata lock of table art_show"));
  EXPECT_LT(waited, 30s);
  auto recorded = db_->Query("SELECT COUNT(*) FROM schema_migration", {});
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(recorded->At(0, 0), "0") << "a migration that stopped part-way was recorded";

  Command(*holder, "ROLLBACK");
  ASSERT_NO_FATAL_FAILURE(Migrate());  // and runs once the holder is gone
  ExpectNoDifference("after the migration ran again");
}

// Data fixes an operator makes by SQL: statements that read a table and
// write another work on the migrated database as on the bare one, and the
// triggers count what they write.
TEST_F(AdminCheckCounters, StatementsThatReadPackagesWhileWritingLinksOrArtworksWork) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  const char* fixes[] = {
      // First artworks and first links of packages that had none.
      "INSERT INTO artwork_price (artwork_price_uid, show_uid, artwork_name)"
      " SELECT CONCAT('fix-', show_uid), show_uid, 'fixed' FROM art_show WHERE show_uid IN ('u2', 'u7', 'u10')",
      "INSERT INTO show_rel (show_rel_uid, show_uid, address)"
      " SELECT CONCAT('fix-', show_uid), show_uid, 'hall' FROM art_show WHERE is_show = 1",
      // Links joined to their packages: removed, then restored.
      "UPDATE show_rel AS r JOIN art_show AS a ON a.show_uid = r.show_uid SET r.deleted_at = NOW()"
      " WHERE a.artist_uid = 'a1' AND r.deleted_at IS NULL",
      "UPDATE show_rel AS r JOIN art_show AS a ON a.show_uid = r.show_uid SET r.deleted_at = NULL"
      " WHERE a.artist_uid = 'a1' AND r.show_rel_uid LIKE 'fix-%'",
      "DELETE FROM artwork_price WHERE show_uid IN (SELECT show_uid FROM art_show WHERE is_show = 3)",
      "UPDATE art_show AS a JOIN show_rel AS r ON r.show_uid = a.show_uid SET a.is_show = 3"
      " WHERE r.show_rel_uid = 'fix-u1'",
  };
  for (const char* sql : fixes) {
    ASSERT_NO_FATAL_FAILURE(Sql(sql));
    ExpectNoDifference(sql);
  }
}

TEST_F(AdminCheckCounters, ARepairThatFailsPartWayLeavesTheSummariesAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  ASSERT_NO_FATAL_FAILURE(Sql("UPDATE art_show_summary SET live = live + 5 WHERE status = 2"));
  ASSERT_NO_FATAL_FAILURE(
      Sql("CREATE TRIGGER fail_rebuild BEFORE INSERT ON show_apply_summary FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no space left'"));
  const auto before = Check();
  ASSERT_EQ(before.status, 1) << before.err;

  auto repair = Check({"--repair"});
  EXPECT_EQ(repair.status, 2) << repair.out;
  EXPECT_NE(repair.err.find("rolled back"), std::string::npos) << repair.err;
  EXPECT_NE(repair.err.find("no space left"), std::string::npos) << repair.err;

  ASSERT_NO_FATAL_FAILURE(Sql("DROP TRIGGER fail_rebuild"));
  const auto after = Check();
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.out, before.out) << "the failed rebuild changed the summaries";
}

// A repair that waits for a writer's open transaction holds no reader up:
// readers go on reading the summaries as they were until it commits.
TEST_F(AdminCheckCounters, ReadersKeepTheOldSummariesWhileARepairWaits) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  ASSERT_NO_FATAL_FAILURE(Sql("UPDATE art_show_summary SET live = live + 5 WHERE status = 2"));
  const auto live_of_status_2 = [](db::Connection& conn) {
    auto rows = conn.Query("SELECT SUM(live) FROM art_show_summary WHERE status = 2", {});
    return rows ? db::ToInt64(rows->At(0, 0)) : -1;
  };
  const std::int64_t drifted = live_of_status_2(*db_);

  auto writer = Open(settings_);
  ASSERT_TRUE(writer);
  Command(*writer, "BEGIN");
  Command(*writer, "UPDATE art_show SET updated_at = updated_at WHERE show_uid = 'u3'");
  auto repair = std::async(std::launch::async, [&] { return Check({"--repair"}); });
  ASSERT_EQ(repair.wait_for(500ms), std::future_status::timeout) << "the repair waits for the writer";

  auto reader = Open(settings_);
  ASSERT_TRUE(reader);
  Command(*reader, "SET SESSION lock_wait_timeout = 5, innodb_lock_wait_timeout = 5");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(live_of_status_2(*reader), drifted) << "the old summaries, drift included";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the reader did not wait for the repair";

  Command(*writer, "COMMIT");
  const auto repaired = repair.get();
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  ExpectNoDifference("after the repair");
}

// A repair whose session is killed after it has emptied some summaries
// (it waits for a lock on the last one) leaves every summary as it was.
TEST_F(AdminCheckCounters, ARepairKilledHalfWayLeavesTheSummariesAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  ASSERT_NO_FATAL_FAILURE(Sql("UPDATE art_show_summary SET live = live + 5 WHERE status = 2"));
  const auto before = Check();
  ASSERT_EQ(before.status, 1) << before.err;

  auto holder = Open(settings_);
  ASSERT_TRUE(holder);
  Command(*holder, "BEGIN");
  Command(*holder, "SELECT COUNT(*) FROM show_apply_summary FOR UPDATE");
  auto repair = std::async(std::launch::async, [&] { return Check({"--repair"}); });

  constexpr const char* kWaitingRepair =
      "SELECT id FROM information_schema.processlist WHERE info LIKE 'DELETE FROM show_apply_summary%'";
  std::int64_t victim = -1;
  for (int i = 0; i < 100 && victim < 0; ++i) {
    std::this_thread::sleep_for(50ms);
    auto rows = server_->Query(kWaitingRepair, {});
    if (rows && rows->RowCount() > 0) victim = db::ToInt64(rows->At(0, 0));
  }
  ASSERT_GE(victim, 0) << "the repair never reached the last summary";
  Command(*server_, "KILL " + std::to_string(victim));
  Command(*holder, "COMMIT");

  const auto killed = repair.get();
  EXPECT_EQ(killed.status, 2) << killed.out;
  const auto after = Check();
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.out, before.out) << "the killed rebuild changed the summaries";
}

// Whatever a migration made and was lost, or a record that lacks a
// migration, keeps the service from starting, naming the migration; migrate
// puts it back.
TEST_F(AdminCheckCounters, ASchemaThatLacksAnythingIsRefusedUntilMigrateRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(Migrate());
  CapturedLog captured;
  db::Pool pool(db::ToConnectParams(settings_), {}, captured.log);
  ASSERT_TRUE(dao::CheckSchema(pool)) << "a migrated database";
  const std::string kRun = ": run `artshow-admin migrate` (migration ";
  struct Case {
    const char* loss;
    std::string refusal;
    const char* fix = nullptr;  // what the operator does before migrate, as the refusal says
  };
  const Case cases[] = {
      {"DELETE FROM schema_migration WHERE version = 3",
       "the database has migrations up to 002_summaries, this service needs 003_creation_claims" + kRun +
           "003_creation_claims)"},
      {"DELETE FROM schema_migration WHERE version = 2",
       "the database's migration record has a gap (2 migrations recorded, the newest 3)" + kRun + "001_indexes)"},
      {"DROP TABLE schema_migration",
       "the database has no migration applied (table schema_migration is missing or empty)" + kRun + "001_indexes)"},
      {"ALTER TABLE art_show DROP INDEX idx_art_show_show_uid",
       "the database lacks the index art_show.idx_art_show_show_uid(show_uid)" + kRun + "001_indexes)"},
      {"ALTER TABLE show_rel DROP INDEX idx_show_rel_apply_uid, ADD INDEX idx_show_rel_apply_uid (apply_uid)",
       "the database's index show_rel.idx_show_rel_apply_uid(apply_uid) is not "
       "show_rel.idx_show_rel_apply_uid(apply_uid,deleted_at): drop it" +
           kRun + "001_indexes)",
       "ALTER TABLE show_rel DROP INDEX idx_show_rel_apply_uid"},
      {"DROP TRIGGER show_rel_summary_update",
       "the database lacks the trigger show_rel_summary_update" + kRun + "002_summaries)"},
      {"DROP PROCEDURE summary_count_links",
       "the database lacks the procedure summary_count_links" + kRun + "002_summaries)"},
      {"DROP TABLE show_apply_summary", "the database lacks the table show_apply_summary" + kRun + "002_summaries)"},
      {"DROP TABLE creation_claim", "the database lacks the table creation_claim" + kRun + "003_creation_claims)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    ASSERT_NO_FATAL_FAILURE(Sql(c.loss));
    auto refused = dao::CheckSchema(pool);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.refusal + ", then start the service again");
    if (c.fix != nullptr) {
      ASSERT_NO_FATAL_FAILURE(Sql(c.fix));
    }
    ASSERT_NO_FATAL_FAILURE(Migrate());
    auto restored = dao::CheckSchema(pool);
    EXPECT_TRUE(restored) << restored.error().message;
    ExpectNoDifference("after migrate");
  }
}

// migrate applies each migration once, in order, never skipping one, and
// refuses a record newer than it knows before changing anything.
TEST_F(AdminCheckCounters, MigrateAppliesInOrderOnceAndFillsAGapButRefusesANewerRecord) {
  auto first = RunAdmin(dir_, {"migrate"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(Lines(first.out), ElementsAre(::testing::StartsWith("applied 001_indexes in "),
                                            ::testing::StartsWith("applied 002_summaries in "),
                                            ::testing::StartsWith("applied 003_creation_claims in ")));
  auto again = RunAdmin(dir_, {"migrate"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "up to date: the database has every migration, the newest 003_creation_claims\n");

  // A gap is filled, and what follows it applied again: nothing is skipped.
  ASSERT_NO_FATAL_FAILURE(Sql("DELETE FROM schema_migration WHERE version = 2"));
  auto gap = RunAdmin(dir_, {"migrate"});
  EXPECT_EQ(gap.status, 0) << gap.err;
  EXPECT_THAT(Lines(gap.out), ElementsAre(::testing::StartsWith("applied 002_summaries in "),
                                          ::testing::StartsWith("applied again 003_creation_claims in ")));
  ExpectNoDifference("after the gap was filled");
  ASSERT_NO_FATAL_FAILURE(Sql("INSERT INTO schema_migration VALUES (4, 'x', NOW())"));
  auto newer = RunAdmin(dir_, {"migrate"});
  EXPECT_EQ(newer.status, 2);
  EXPECT_THAT(newer.err, HasSubstr("the database records migration 4, newer than the newest this artshow-admin "
                                   "knows (3)"));
}

TEST(AdminCommandLine, UsageAndConnectionErrorsExitWithTwo) {
  db::Settings unreachable = TestSettings();
  unreachable.DbPort = "1";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> ini;  // no conf/conf.ini when empty
    std::optional<std::string> mode;
    const char* says;  // on standard error
  };
  const Case cases[] = {
      {"no command", {}, IniFor(TestSettings()), "release", "usage: artshow-admin migrate\n"},
      {"migrate with an option", {"migrate", "--repair"}, IniFor(TestSettings()), "release", "\"--repair\""},
      {"unknown command", {"check"}, IniFor(TestSettings()), "release", "unknown command \"check\""},
      {"unknown option", {"check-counters", "--force"}, IniFor(TestSettings()), "release", "\"--force\""},
      {"repeated option",
       {"check-counters", "--repair", "--repair"},
       IniFor(TestSettings()),
       "release",
       "\"--repair\""},
      {"unknown run mode", {"check-counters"}, IniFor(TestSettings()), "prod", "ARTSHOW_MODE"},
      {"no settings file", {"check-counters"}, std::nullopt, "release", "open ./conf/conf.ini"},
      {"unreachable server", {"check-counters"}, IniFor(unreachable), "release", "Can't connect"},
  };
  for (const Case& c : cases) {
    auto dir = TempDir("admin-usage");
    if (c.ini) WriteFile(dir / "conf/conf.ini", *c.ini);
    auto r = RunAdmin(dir, c.args, c.mode);
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.name;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("difference"))) << c.name;
  }
}

}  // namespace
}  // namespace artshow::test
