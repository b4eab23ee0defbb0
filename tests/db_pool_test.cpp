// The shared connection: limits, lifetime, waiting, transactions and binding.
#include <gtest/gtest.h>

#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "dao/transaction.h"
#include "support/db.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  CapturedLog captured;
};

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndStatementsWait) {
  PoolLimits limits;
  // Twelve statements of 50 ms on three connections need at least four rounds, about 200 ms, which
  // leaves time to catch one waiting.
  limits.max_open = 3;
  limits.max_idle = 3;
  limits.tx_reserve = 1;
  auto pool = NewTestPool(captured.log, limits);

  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = pool->Query("SELECT SLEEP(0.05)", {});
      return r.has_value();
    }));
  }
  int most_waiting = 0;
  // Samples every 2 ms, up to 100 times, and stops at the first sight of a waiting statement.
  // `waiting` is a momentary figure: once the calls are done it is back at 0.
  for (int i = 0; i < 100 && most_waiting == 0; ++i) {
    most_waiting = std::max(most_waiting, pool->Stats().waiting);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  auto stats = pool->Stats();
  EXPECT_LE(stats.open, 3);
  EXPECT_LE(stats.opened_total, 3u);
  EXPECT_GT(stats.waits, 0u);
  EXPECT_GT(most_waiting, 0) << "no statement was seen waiting for a connection";
  EXPECT_EQ(stats.waiting, 0);
}

TEST_F(PoolTest, SurplusIdleConnectionsAreClosedOnlyAfterTheGracePeriod) {
  PoolLimits limits;
  limits.max_open = 10;
  limits.max_idle = 2;
  limits.idle_grace = 400ms;
  auto pool = NewTestPool(captured.log, limits);

  std::vector<std::future<void>> calls;
  for (int i = 0; i < 6; ++i) {
    // Six overlapping statements force six connections open at once, four more than max_idle. The
    // sleep inside the statement keeps an early one from handing its connection to a later one.
    calls.push_back(std::async(std::launch::async, [&] { (void)pool->Query("SELECT SLEEP(0.1)", {}); }));
  }
  for (auto& c : calls) c.get();
  EXPECT_EQ(pool->Stats().idle, 6) << "returned connections stay for a while";
  // Three times the grace period, to leave some slack for the closing. The check before it has to
  // run within 400 ms of the first return.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().open, 2);
}

TEST_F(PoolTest, ConnectionsOlderThanTheLifetimeAreNotReused) {
  PoolLimits limits;
  // The first two reads fall well inside the 300 ms and must meet the same server session, told by
  // CONNECTION_ID(); the sleep of 450 ms then takes that connection past its lifetime.
  limits.lifetime = 300ms;
  auto pool = NewTestPool(captured.log, limits);

  auto first = pool->Query("SELECT CONNECTION_ID() AS id", {});
  ASSERT_TRUE(first) << first.error().message;
  auto again = pool->Query("SELECT CONNECTION_ID() AS id", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(db::ToText(first->At(0, 0)), db::ToText(again->At(0, 0)));
  std::this_thread::sleep_for(450ms);
  auto later = pool->Query("SELECT CONNECTION_ID() AS id", {});
  ASSERT_TRUE(later);
  EXPECT_NE(db::ToText(first->At(0, 0)), db::ToText(later->At(0, 0)));
}

// Every transaction reads on the pool while it holds its own connection:
// with more such transactions than connections, none may wait for ever.
TEST_F(PoolTest, TransactionsThatReadOnThePoolNeverDeadlock) {
  PoolLimits limits;
  limits.max_open = 8;
  limits.tx_reserve = 2;
  auto pool = NewTestPool(captured.log, limits);

  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      // Up to 40 threads want two connections each, one for the transaction and one for the read,
      // out of 8 in all. Were transactions allowed to take all 8, each would wait for a ninth
      // while none could finish.
      auto tx = pool->Begin(dao::kTransactionSql);
      ASSERT_TRUE(tx) << tx.error().message;
      std::this_thread::sleep_for(5ms);
      auto read = pool->Query("SELECT 1", {});
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_TRUE((*tx)->Commit());
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 40);
  EXPECT_LE(pool->Stats().open, 8);
}

class TxTest : public DbTest {};

TEST_F(TxTest, AbandonedTransactionIsRolledBack) {
  {
    // The block ends without a Commit, so destroying the transaction object is the only thing that
    // can undo the insert and hand the connection back.
    auto tx = pool().Begin(dao::kTransactionSql);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO show_apply (apply_uid) VALUES (?)", {std::string("abandoned")}));
  }
  auto r = pool().Query("SELECT count(*) FROM show_apply", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(db::ToInt64(r->At(0, 0)), 0);
  EXPECT_EQ(pool().Stats().in_transactions, 0);
}

TEST_F(TxTest, CommittedWritesAreSeenAndUncommittedAreNot) {
  auto tx = pool().Begin(dao::kTransactionSql);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO show_apply (apply_uid) VALUES (?)", {std::string("a")}));
  auto outside = pool().Query("SELECT count(*) FROM show_apply", {});
  ASSERT_TRUE(outside);
  EXPECT_EQ(db::ToInt64(outside->At(0, 0)), 0);
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_FALSE((*tx)->Commit()) << "a finished transaction refuses further work";
  auto after = pool().Query("SELECT count(*) FROM show_apply", {});
  EXPECT_EQ(db::ToInt64(after->At(0, 0)), 1);
}

TEST_F(TxTest, HostileTextRoundTripsUnchanged) {
  // The explicit length of 8 keeps the text after the embedded NUL, which a conversion from a
  // plain literal would drop.
  const std::vector<std::string> texts = {"it's",
                                          "\"double\"",
                                          "back\\slash",
                                          std::string("nul\0byte", 8),
                                          "😀 emoji",
                                          "'; DROP TABLE art_show; --",
                                          "画展包名",
                                          "%_like_wildcards%",
                                          "?"};
  for (const auto& text : texts) {
    // The text is both key and content, so one row coming back shows that it also compares as
    // itself: "%_like_wildcards%" matches no other row and "?" is not taken for a placeholder.
    auto ins = pool().Exec("INSERT INTO show_apply (apply_uid, remark) VALUES (?, ?)", {text, text});
    ASSERT_TRUE(ins) << ins.error().message;
    EXPECT_GT(ins->insert_id, 0u);
    auto back = pool().Query("SELECT remark FROM show_apply WHERE apply_uid = ?", {text});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->RowCount(), 1u) << text;
    EXPECT_EQ(db::ToText(back->At(0, 0)), text);
  }
  auto tables = pool().Query("SELECT count(*) FROM art_show", {});
  EXPECT_TRUE(tables) << "the table is still there";
}

TEST_F(TxTest, NullsReadAsZeroValuesAndTimesAsUtc) {
  // A sys_days time is UTC, so the stored text must show the same 17:30, with no offset of the
  // server or the test machine.
  const auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 17h + 30min;
  ASSERT_TRUE(pool().Exec("INSERT INTO show_apply (created_at, num) VALUES (?, NULL)", {t}));
  auto r = pool().Query("SELECT created_at, num, remark, deleted_at FROM show_apply", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(db::ToText(r->At(0, 0)), "2024-03-05 17:30:00");
  EXPECT_EQ(db::ToTime(r->At(0, 0)), model::Time(t));
  // A caller cannot tell a NULL number from a stored 0, nor a NULL text from an empty one; only
  // ToTime keeps the difference, by returning no value.
  EXPECT_EQ(db::ToInt64(r->At(0, 1)), 0);
  EXPECT_EQ(db::ToText(r->At(0, 2)), "");
  EXPECT_FALSE(db::ToTime(r->At(0, 3)).has_value());
}

TEST_F(TxTest, FailuresCarryTheServersErrorNumber) {
  struct Case {
    const char* name;
    std::function<Error()> run;
    unsigned int expected;
  };
  // Brings reads and writes, whose results differ in type, to one Error. A call that wrongly
  // succeeds becomes "succeeded", which then appears in the message of the failed check.
  auto failure = [](const auto& r) { return r ? Error("succeeded") : r.error(); };
  const Case cases[] = {
      {"pool read", [&] { return failure(pool().Query("SELECT * FROM no_such_table", {})); }, ER_NO_SUCH_TABLE},
      {"pool write", [&] { return failure(pool().Exec("UPDATE art_show SET", {})); }, ER_PARSE_ERROR},
      {"shared read", [&] { return failure(pool().QueryCoalesced("SELECT * FROM no_such_table", {})); },
       ER_NO_SUCH_TABLE},
      {"transaction",
       [&] {
         auto tx = pool().Begin(dao::kTransactionSql);
         if (!tx) return tx.error();
         return failure((*tx)->Exec("INSERT INTO show_apply (applicant) VALUES (?)", {std::string(257, 'x')}));
       },
       ER_DATA_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.run();
    EXPECT_EQ(e.db_errno, c.expected) << e.message;
  }
}

// Callers retry on these two numbers, so they must come through as such.
TEST_F(TxTest, LockConflictsAreToldByTheirNumbers) {
  CapturedLog captured;
  auto own = NewTestPool(captured.log);  // its sessions get a short lock wait
  std::vector<std::int64_t> ids;
  for (const char* uid : {"a", "b"}) {
    auto r = own->Exec("INSERT INTO show_apply (apply_uid) VALUES (?)", {std::string(uid)});
    ASSERT_TRUE(r) << r.error().message;
    ids.push_back(static_cast<std::int64_t>(r->insert_id));
  }
  // FOR UPDATE makes the read take an exclusive row lock that lasts until its transaction ends, so
  // two transactions can clash without writing.
  const std::string lock = "SELECT id FROM show_apply WHERE id = ? FOR UPDATE";

  {  // lock wait timeout
    auto first = own->Begin(dao::kTransactionSql);
    auto second = own->Begin(dao::kTransactionSql);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->Query(lock, {ids[0]}));
    ASSERT_TRUE((*second)->Exec("SET SESSION innodb_lock_wait_timeout = 1", {}));
    auto waited = (*second)->Query(lock, {ids[0]});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().db_errno, static_cast<unsigned>(ER_LOCK_WAIT_TIMEOUT)) << waited.error().message;
  }
  {  // deadlock: each waits for the other's row
    auto first = own->Begin(dao::kTransactionSql);
    auto second = own->Begin(dao::kTransactionSql);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->Query(lock, {ids[0]}));
    ASSERT_TRUE((*second)->Query(lock, {ids[1]}));
    // Runs on a thread of its own because it blocks: `first` holds row a, and it is `first` that
    // must go on to close the circle.
    auto second_wants_a = std::async(std::launch::async, [&] { return (*second)->Query(lock, {ids[0]}); });
    // Lets the other query reach its wait; 200 ms also stays below the one-second limit, should
    // its session be the one changed above.
    std::this_thread::sleep_for(200ms);
    // `first` holds a and wants b, `second` holds b and wants a. InnoDB detects the circle, rolls
    // one transaction back and lets the other have its lock, so exactly one query returns rows.
    auto first_wants_b = (*first)->Query(lock, {ids[1]});
    auto other = second_wants_a.get();
    ASSERT_NE(first_wants_b.has_value(), other.has_value()) << "one of the two is chosen to fail";
    const Error& e = first_wants_b ? other.error() : first_wants_b.error();
    EXPECT_EQ(e.db_errno, static_cast<unsigned>(ER_LOCK_DEADLOCK)) << e.message;
  }
}

// A server whose defaults are lax: the service's sessions are strict and
// repeatable-read all the same.
TEST_F(TxTest, SessionsKeepTheirOwnSettingsWhateverTheServersDefaults) {
  // Both globals must be changed before the pool exists: a session copies them when it connects,
  // so an earlier connection would not show the lax defaults being overridden.
  ServerGlobal mode("sql_mode");
  mode.Set(std::string(""));
  ServerGlobal isolation("tx_isolation");
  isolation.Set(std::string("READ-COMMITTED"));
  CapturedLog captured;
  auto fresh = NewTestPool(captured.log);

  auto settings = fresh->Query(
      "SELECT @@GLOBAL.sql_mode, @@GLOBAL.tx_isolation, @@SESSION.sql_mode, "
      "@@SESSION.tx_isolation",
      {});
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(db::ToText(settings->At(0, 0)), "");
  EXPECT_EQ(db::ToText(settings->At(0, 1)), "READ-COMMITTED");
  EXPECT_EQ(db::ToText(settings->At(0, 2)), "STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION");
  EXPECT_EQ(db::ToText(settings->At(0, 3)), "REPEATABLE-READ");

  // applicant is VARCHAR(256): a longer value is refused, not cut.
  auto fits = fresh->Exec("INSERT INTO show_apply (apply_uid, applicant) VALUES ('fits', ?)", {std::string(256, 'x')});
  EXPECT_TRUE(fits) << fits.error().message;
  // Under the empty global mode the server would cut the value to 256 characters, store it and
  // give only a warning; the refusal thus comes from the session's STRICT_ALL_TABLES.
  auto too_long =
      fresh->Exec("INSERT INTO show_apply (apply_uid, applicant) VALUES ('too long', ?)", {std::string(257, 'x')});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().db_errno, static_cast<unsigned>(ER_DATA_TOO_LONG));
  auto stored = fresh->Query("SELECT count(*) FROM show_apply WHERE apply_uid = 'too long'", {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(db::ToInt64(stored->At(0, 0)), 0);
}

// A reply holds every text at full length and every number in at least
// half its digits: a query stops once its cells pass three times the
// largest reply, and the connection goes on serving.
TEST(ReplyLimitTest, AQueryStopsOnceItsCellsCannotFitInAReply) {
  CapturedLog captured;
  PoolLimits limits;
  // With a single connection, each statement below must use the one the refused query ran on, or
  // wait for it.
  limits.max_open = 1;
  limits.max_reply_bytes = 1000;  // 3000 bytes of cells at most
  auto pool = NewTestPool(captured.log, limits);
  struct Case {
    const char* sql;
    std::size_t rows;  // 0: refused
    std::size_t first_cell;
  };
  // The digits: 1 to 999 take 9 + 180 + 2700 = 2889, so 1000 brings 2893, and the 101 numbers from
  // 1000 to 1100 bring 2889 + 404 = 3293. The NULL adds nothing to the 3000 beside it.
  const Case cases[] = {
      {"SELECT REPEAT('x', 1000) FROM seq_1_to_3", 3, 1000},  // exactly 3000
      {"SELECT REPEAT('x', 1000) FROM seq_1_to_4", 0, 0},
      {"SELECT REPEAT('x', 3000), NULL", 1, 3000},
      {"SELECT REPEAT('x', 3001)", 0, 0},
      {"SELECT seq FROM seq_1_to_1000", 1000, 1},  // 2893 digits
      {"SELECT seq FROM seq_1_to_1100", 0, 0},     // 3293 digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Query(c.sql, {});
    if (c.rows == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "reply exceeds 1000 bytes; use a smaller page");
      EXPECT_EQ(r.error().code, ErrorCode::kResourceExhausted);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->RowCount(), c.rows);
      EXPECT_EQ(db::ToText(r->At(0, 0)).size(), c.first_cell);
    }
    // Rows the stopped query left unread would get in the way of this one, so a right answer shows
    // that the connection was left in order.
    auto after = pool->Query("SELECT ? AS v", {std::int64_t{7}});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(db::ToInt64(after->At(0, 0)), 7);
  }
  EXPECT_EQ(pool->Stats().opened_total, 1u) << "the connection was kept";

  auto tx = pool->Begin(dao::kTransactionSql);
  ASSERT_TRUE(tx);
  EXPECT_FALSE((*tx)->Query("SELECT REPEAT('x', 3001)", {}));
  EXPECT_TRUE((*tx)->Query("SELECT 1", {})) << "the transaction goes on";
  EXPECT_TRUE((*tx)->Commit());
}

TEST(StatementLogTest, ModesDecideWhatIsWritten) {
  struct Case {
    db::RunMode mode;
    std::chrono::milliseconds elapsed;
    bool failed;
    bool written;
    const char* marker;
  };
  // Debug writes even a fast statement, release only a slow or failed one. The limit itself counts
  // as slow: 200 ms is written, 150 ms is not. A failure is written after 1 ms, and its line
  // carries the error text.
  const Case cases[] = {
      {db::RunMode::kDebug, 1ms, false, true, "[rows:1] SELECT 'x'"},
      {db::RunMode::kRelease, 150ms, false, false, ""},
      {db::RunMode::kRelease, 250ms, false, true, "SLOW SQL >= 200ms"},
      {db::RunMode::kTest, 200ms, false, true, "SLOW SQL >= 200ms"},
      {db::RunMode::kRelease, 1ms, true, true, "boom"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    db::StatementLog log(c.mode, out);
    Error err("boom");
    log.Record("SELECT ?", {std::string("x")}, std::source_location::current(), c.elapsed, 1,
               c.failed ? &err : nullptr);
    EXPECT_EQ(!out.str().empty(), c.written) << out.str();
    if (c.written) {
      EXPECT_NE(out.str().find(c.marker), std::string::npos) << out.str();
    }
  }
}

TEST(StatementLogTest, RendersValuesIntoTheStatement) {
  const auto t = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + 3h;
  // One value of each kind, taken in the order of the marks: text and times are quoted, a number
  // and NULL are bare, and a quote inside text gets a backslash.
  EXPECT_EQ(db::StatementLog::Render("UPDATE t SET a = ?, b = ?, c = ? WHERE d = ?",
                                     {std::string("it's"), std::int64_t{-5}, db::Null{}, model::Time(t)}),
            "UPDATE t SET a = 'it\\'s', b = -5, c = NULL WHERE d = '2024-01-02 03:00:00'");
}

TEST(StatementLogTest, LongInListsShowTheirFirstValuesAndHowManyMore) {
  // Builds the marks and the values expected in their place. list(17, 16, ",?") gives 17 marks but
  // only the values 0 to 15: the separator carries each further mark, while `shown` stops the
  // values.
  auto list = [](std::size_t n, std::size_t shown, const char* separator) {
    std::string marks, values;
    for (std::size_t i = 0; i < n; ++i) {
      marks += i == 0 ? "?" : separator;
      if (i < shown) values += (i == 0 ? "" : ",") + std::to_string(i);
    }
    return std::pair{marks, values};
  };
  auto numbers = [](std::size_t n) {
    db::Params p;
    for (std::size_t i = 0; i < n; ++i) p.emplace_back(static_cast<std::int64_t>(i));
    return p;
  };
  struct Case {
    const char* name;
    std::string sql;
    db::Params params;
    std::string expected;
  };
  const auto [marks16, values16] = list(16, 16, ",?");
  const auto [marks17, values17] = list(17, 16, ",?");
  const auto [marks512, values512] = list(512, 16, ", ?");
  const auto [marks22, values22] = list(22, 22, ",?");
  // 512 numbers and then "z". Of the numbers 16 are shown and 496 only counted, but Render must
  // still step over those 496, or the last mark would get 16 and not 'z'.
  db::Params tail = numbers(512);
  tail.emplace_back(std::string("z"));
  // The cut begins at 17 values and applies to IN lists alone: 22 in VALUES stay in full. A
  // shortened list also loses the blanks inside its brackets, while "in(" keeps its spelling.
  const Case cases[] = {
      {"16 in full", "SELECT a FROM t WHERE b IN (" + marks16 + ")", numbers(16),
       "SELECT a FROM t WHERE b IN (" + values16 + ")"},
      {"17 cut", "SELECT a FROM t WHERE b in(" + marks17 + ")", numbers(17),
       "SELECT a FROM t WHERE b in(" + values17 + ",\u2026 (1 more))"},
      {"values after the list", "UPDATE t SET a = 1 WHERE b IN ( " + marks512 + " ) AND c = ?", tail,
       "UPDATE t SET a = 1 WHERE b IN (" + values512 + ",\u2026 (496 more)) AND c = 'z'"},
      {"not an IN list", "INSERT INTO t VALUES (" + marks22 + ")", numbers(22),
       "INSERT INTO t VALUES (" + values22 + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::StatementLog::Render(c.sql, c.params), c.expected);
  }
}

TEST(StatementLogTest, ControlCharactersInValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string rendered;
  };
  // Newline, carriage return and NUL have short forms; other control characters, the tab and DEL
  // among them, become \x and two lowercase hex digits. Bytes of UTF-8 text pass unchanged.
  const Case cases[] = {
      {"a\nb", "'a\\nb'"},
      {"a\r\nb", "'a\\r\\nb'"},
      {std::string("nul\0", 4), "'nul\\0'"},
      {"\x1b[2J\x1b[31mred", "'\\x1b[2J\\x1b[31mred'"},
      {"tab\tbell\a\x01\x1f", "'tab\\x09bell\\x07\\x01\\x1f'"},
      {"del\x7f", "'del\\x7f'"},
      {"it's a \\", "'it\\'s a \\\\'"},
      {"画展 ~", "'画展 ~'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::StatementLog::Render("SELECT ?", {c.value}), "SELECT " + c.rendered);
  }
}

TEST(RunModeTest, AcceptsOnlyTheThreeNames) {
  EXPECT_EQ(db::ParseRunMode(""), db::RunMode::kDebug);
  EXPECT_EQ(db::ParseRunMode("debug"), db::RunMode::kDebug);
  EXPECT_EQ(db::ParseRunMode("release"), db::RunMode::kRelease);
  EXPECT_EQ(db::ParseRunMode("test"), db::RunMode::kTest);
  // Names are matched exactly, so another case or a leading blank is refused; only the empty text
  // is accepted besides the three names, as debug.
  for (const char* bad : {"DEBUG", "prod", " debug"}) EXPECT_FALSE(db::ParseRunMode(bad)) << bad;
}

}  // namespace
}  // namespace artshow::test
