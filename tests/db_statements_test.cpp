// Prepared statements: IN lists of many lengths share a few statement texts,
// each connection keeps a bounded number of statements, a pool stays within
// its share of the server's statement limit, and a statement still runs when
// the server has none left to give.
#include <gtest/gtest.h>

#include <mysqld_error.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/db.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;

TEST(InListTest, RoundsTheLengthAndRepeatsTheLastValue) {
  struct Case {
    std::size_t n;
    std::size_t length;
  };
  const Case cases[] = {{0, 0}, {1, 1},  {2, 2},   {3, 3},     {4, 4},     {5, 8},
                        {8, 8}, {9, 16}, {17, 32}, {400, 512}, {513, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(db::InListLength(c.n), c.length);
    const std::string list = db::InList(c.n);
    if (c.n == 0) {
      EXPECT_EQ(list, "(NULL)");
    } else {
      std::string expected = "(?";
      for (std::size_t i = 1; i < c.length; ++i) expected += ",?";
      EXPECT_EQ(list, expected + ")");
    }

    std::vector<std::string> values;
    for (std::size_t i = 0; i < c.n; ++i) values.push_back("v" + std::to_string(i));
    db::Params params{std::int64_t{7}};  // values before the list stay first
    db::AppendInList(params, values);
    ASSERT_EQ(params.size(), 1 + c.length);
    EXPECT_EQ(params[0], db::Value(std::int64_t{7}));
    for (std::size_t i = 0; i < c.length; ++i) {
      EXPECT_EQ(params[1 + i], db::Value(values[std::min(i, c.n - 1)])) << i;
    }
  }
}

// The number of statements prepared on the server now, all clients
// together; read on a connection that keeps none, not counting the one that
// reads it.
std::int64_t PreparedOnServer(db::Connection& watch) {
  auto r = watch.Query("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'", {});
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r && !r->Empty() ? db::ToInt64(r->At(0, 1)) - 1 : -1;
}

std::int64_t ServerStatementLimit(db::Connection& h) {
  auto r = h.Query("SELECT @@GLOBAL.max_prepared_stmt_count", {});
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? db::ToInt64(r->At(0, 0)) : -1;
}

std::unique_ptr<db::Connection> OpenTestConnection(db::ConnectionLimits limits) {
  auto conn = db::Connection::Open(db::ToConnectParams(TestSettings()), limits);
  EXPECT_TRUE(conn.has_value()) << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

class StatementBudgetTest : public DbTest {
 protected:
  CapturedLog captured;
};

// Many callers asking with lists of every length from 1 to 400 at once: the
// pool holds no more statements on the server than its connections' caches,
// and the padded lists find exactly the rows asked for.
TEST_F(StatementBudgetTest, ListsOfEveryLengthStayWithinThePoolsShare) {
  constexpr int kPackages = 400;
  ASSERT_TRUE(
      pool().Exec("INSERT INTO art_show (show_uid, is_show) SELECT CONCAT('budget-', seq), 2 "
                  "FROM seq_0_to_399",
                  {}));
  PoolLimits limits;
  limits.max_open = 16;
  limits.statement_cache = 4;  // fewer than the list lengths' texts: the caches must evict
  auto budgeted = NewTestPool(captured.log, limits);
  ASSERT_TRUE(budgeted->Verify());
  ASSERT_EQ(budgeted->StatementCache(), 4u);
  const std::int64_t budget = limits.max_open * 4;

  auto watch = OpenTestConnection({.statement_cache = 0});
  ASSERT_TRUE(watch);
  const std::int64_t server_limit = ServerStatementLimit(*watch);
  const std::int64_t before = PreparedOnServer(*watch);

  std::atomic<bool> running{true};
  std::atomic<std::int64_t> peak{before};
  std::thread sampler([&] {
    while (running) {
      const std::int64_t now = PreparedOnServer(*watch);
      std::int64_t seen = peak;
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 64; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int n = 1 + (t * 37 + i * 53) % kPackages;
        std::vector<std::string> uids;
        for (int k = 0; k < n; ++k) uids.push_back("budget-" + std::to_string((t + k) % kPackages));
        db::Params params;
        db::AppendInList(params, uids);
        auto r = budgeted->Query("SELECT count(*) FROM art_show WHERE show_uid IN " + db::InList(uids.size()), params);
        if (!r) {
          ++failed;
        } else if (db::ToInt64(r->At(0, 0)) != n) {
          ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  running = false;
  sampler.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0) << "a padded list found other rows than its values";
  EXPECT_LE(peak - before, budget);
  EXPECT_LE(PreparedOnServer(*watch) - before, budget);
  EXPECT_LT(peak, server_limit / 4);
}

// Whatever it is configured with, a pool keeps at most a quarter of the
// server's limit: (limit / 4) / max_open statements per connection. With no
// room at all every statement runs on its own.
TEST_F(StatementBudgetTest, VerifySizesTheCachesByTheServersLimit) {
  struct Case {
    std::int64_t server_limit;
    int max_open;
    int configured;
    std::size_t expected;
  };
  const Case cases[] = {
      {16382, 100, 32, 32}, {16382, 100, 64, 40}, {4000, 100, 32, 10},
      {4000, 200, 32, 5},   {4000, 2000, 32, 0},  {4000, 10, 0, 0},
  };
  ServerGlobal limit("max_prepared_stmt_count");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.server_limit << " / " << c.max_open << " / " << c.configured);
    limit.Set(c.server_limit);
    PoolLimits limits;
    limits.max_open = c.max_open;
    limits.statement_cache = c.configured;
    auto p = NewTestPool(captured.log, limits);
    ASSERT_TRUE(p->Verify());
    EXPECT_EQ(p->StatementCache(), c.expected);
    auto r = p->Query("SELECT ? AS v", {std::string("works")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(db::ToText(r->At(0, 0)), "works");
  }
}

std::int64_t StatementsClosed(db::Connection& conn) {
  auto r = conn.Query("SHOW SESSION STATUS LIKE 'Com_stmt_close'", {});
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r && !r->Empty() ? db::ToInt64(r->At(0, 1)) : -1;
}

// With the server's limit reached, a connection gives back every statement
// it keeps and runs the new one once, still with bound values.
TEST_F(StatementBudgetTest, AStatementBeyondTheServersLimitRunsOnItsOwn) {
  ServerGlobal limit("max_prepared_stmt_count");
  auto conn = OpenTestConnection({.statement_cache = 8});
  auto keeps_none = OpenTestConnection({.statement_cache = 0});
  ASSERT_TRUE(conn && keeps_none);

  // Other clients may close statements at any moment, making room again:
  // the server is full only if a connection with nothing to give back is
  // refused, and the fall-back shows in the statements the connection closed.
  bool fell_back = false;
  for (int attempt = 0; attempt < 5 && !fell_back; ++attempt) {
    ASSERT_TRUE(conn->Query("SELECT 1 AS kept", {}));
    const std::int64_t closed_before = StatementsClosed(*conn);
    ASSERT_TRUE(
        limit.Admin().Command("SET GLOBAL max_prepared_stmt_count = (SELECT CAST(VARIABLE_VALUE AS UNSIGNED) "
                              "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'PREPARED_STMT_COUNT')"));
    auto refused = keeps_none->Query("SELECT 2 AS refused", {});
    if (refused) continue;
    EXPECT_EQ(refused.error().db_errno, static_cast<unsigned>(ER_MAX_PREPARED_STMT_COUNT_REACHED))
        << refused.error().message;

    auto r = conn->Query("SELECT ? AS n, ? AS s", {std::int64_t{41}, std::string("it's")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(db::ToInt64(r->At(0, 0)), 41);
    EXPECT_EQ(db::ToText(r->At(0, 1)), "it's");
    const std::int64_t closed = StatementsClosed(*conn) - closed_before;
    if (closed == 0) continue;  // room appeared before it ran
    fell_back = true;
    EXPECT_GE(closed, 3) << "the two kept statements and the one that ran on its own";
  }
  EXPECT_TRUE(fell_back);
}

}  // namespace
}  // namespace artshow::test
