// The shared connection: limits, lifetime, waiting, transactions and binding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/db.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  CapturedLog captured;
};

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndStatementsWait) {
  db::PoolLimits limits;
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
  for (auto& c : calls) EXPECT_TRUE(c.get());
  auto stats = pool->Stats();
  EXPECT_LE(stats.open, 3);
  EXPECT_LE(stats.opened_total, 3u);
  EXPECT_GT(stats.waits, 0u);
}

TEST_F(PoolTest, SurplusIdleConnectionsAreClosedOnlyAfterTheGracePeriod) {
  db::PoolLimits limits;
  limits.max_open = 10;
  limits.max_idle = 2;
  limits.idle_grace = 400ms;
  auto pool = NewTestPool(captured.log, limits);

  std::vector<std::future<void>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { (void)pool->Query("SELECT SLEEP(0.1)", {}); }));
  }
  for (auto& c : calls) c.get();
  EXPECT_EQ(pool->Stats().idle, 6) << "returned connections stay for a while";
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().open, 2);
}

TEST_F(PoolTest, ConnectionsOlderThanTheLifetimeAreNotReused) {
  db::PoolLimits limits;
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
  db::PoolLimits limits;
  limits.max_open = 8;
  limits.tx_reserve = 2;
  auto pool = NewTestPool(captured.log, limits);

  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      auto tx = pool->Begin();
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
    auto tx = pool().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO show_apply (apply_uid) VALUES (?)", {std::string("abandoned")}));
  }
  auto r = pool().Query("SELECT count(*) FROM show_apply", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(db::ToInt64(r->At(0, 0)), 0);
  EXPECT_EQ(pool().Stats().in_transactions, 0);
}

TEST_F(TxTest, CommittedWritesAreSeenAndUncommittedAreNot) {
  auto tx = pool().Begin();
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
  const std::vector<std::string> texts = {
      "it's", "\"double\"", "back\\slash", std::string("nul\0byte", 8), "😀 emoji", "'; DROP TABLE art_show; --",
      "画展包名", "%_like_wildcards%", "?"};
  for (const auto& text : texts) {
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
  const auto t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + 17h + 30min;
  ASSERT_TRUE(pool().Exec("INSERT INTO show_apply (created_at, num) VALUES (?, NULL)", {t}));
  auto r = pool().Query("SELECT created_at, num, remark, deleted_at FROM show_apply", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(db::ToText(r->At(0, 0)), "2024-03-05 17:30:00");
  EXPECT_EQ(db::ToTime(r->At(0, 0)), model::Time(t));
  EXPECT_EQ(db::ToInt64(r->At(0, 1)), 0);
  EXPECT_EQ(db::ToText(r->At(0, 2)), "");
  EXPECT_FALSE(db::ToTime(r->At(0, 3)).has_value());
}

TEST(StatementLogTest, ModesDecideWhatIsWritten) {
  struct Case {
    db::RunMode mode;
    std::chrono::milliseconds elapsed;
    bool failed;
    bool written;
    const char* marker;
  };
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
  EXPECT_EQ(db::StatementLog::Render("UPDATE t SET a = ?, b = ?, c = ? WHERE d = ?",
                                     {std::string("it's"), std::int64_t{-5}, db::Null{}, model::Time(t)}),
            "UPDATE t SET a = 'it\\'s', b = -5, c = NULL WHERE d = '2024-01-02 03:00:00'");
}

TEST(RunModeTest, AcceptsOnlyTheThreeNames) {
  EXPECT_EQ(db::ParseRunMode(""), db::RunMode::kDebug);
  EXPECT_EQ(db::ParseRunMode("debug"), db::RunMode::kDebug);
  EXPECT_EQ(db::ParseRunMode("release"), db::RunMode::kRelease);
  EXPECT_EQ(db::ParseRunMode("test"), db::RunMode::kTest);
  for (const char* bad : {"DEBUG", "prod", " debug"}) EXPECT_FALSE(db::ParseRunMode(bad)) << bad;
}

}  // namespace
}  // namespace artshow::test

namespace artshow::test {
namespace {

TEST_F(TxTest, NamedLockIsHeldUntilTheTransactionEnds) {
  using namespace std::chrono_literals;
  const std::string_view key_sql = "CONCAT('artshow.test.', ?)";
  auto first = pool().Begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->NamedLock(key_sql, "k", 5s));

  auto waiter = std::async(std::launch::async, [&] {
    auto second = pool().Begin();
    auto locked = (*second)->NamedLock(key_sql, "k", 5s);
    return locked.has_value();
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the second waits";
  ASSERT_TRUE((*first)->Commit());
  EXPECT_TRUE(waiter.get());

  auto third = pool().Begin();
  EXPECT_TRUE((*third)->NamedLock(key_sql, "k", 1s)) << "released with the rollback of the second";
}

}  // namespace
}  // namespace artshow::test
