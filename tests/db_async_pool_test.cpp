// The event-loop pool: its limits under more calls than connections, the
// retirement of sessions the server ended and of connections past their
// lifetime, and the rows and failures of its connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_db.h"

namespace artshow::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<db::Rows>> Query(db::AsyncPool& pool, std::string sql, db::Params params) {
  co_return co_await pool.Query(sql, params);
}

std::int64_t SessionId(AsyncDb& side) {
  auto rows = side.Run(Query(*side.pool, "SELECT CONNECTION_ID()", {}));
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  return rows && !rows->Empty() ? db::ToInt64(rows->At(0, 0)) : -1;
}

// Other sessions of the event-loop account that the server has, as one of
// them sees them.
std::int64_t ServerSessions(db::Connection& own) {
  auto rows = own.Query("SELECT count(*) FROM information_schema.processlist WHERE user = ? AND id <> CONNECTION_ID()",
                        {"artshow_colon"});
  return rows && !rows->Empty() ? db::ToInt64(rows->At(0, 0)) : -1;
}

// Many more calls than connections: none fails, the pool never holds more
// than max_open, neither by its own count nor by the server's, the calls
// beyond it waited, and the surplus idle connections are closed afterwards.
TEST(AsyncPoolTest, KeepsToItsLimits) {
  struct Limits {
    int max_open;
    int max_idle;
    int calls;
  };
  for (const Limits& l : {Limits{1, 1, 12}, Limits{3, 1, 40}, Limits{8, 2, 64}}) {
    db::PoolLimits limits;
    limits.max_open = l.max_open;
    limits.max_idle = l.max_idle;
    limits.idle_grace = 100ms;
    AsyncDb side(limits);
    auto admin = db::Connection::Open(AsyncTestParams(), {.statement_cache = 0});
    ASSERT_TRUE(admin.has_value()) << admin.error().message;

    std::atomic<int> peak_open{0};
    std::atomic<std::int64_t> peak_server{0};
    std::atomic<bool> running{true};
    std::thread watcher([&] {
      while (running) {
        peak_open = std::max(peak_open.load(), side.pool->Stats().open);
        peak_server = std::max(peak_server.load(), ServerSessions(**admin));
      }
    });
    std::vector<std::future<Result<db::Rows>>> calls;
    for (int i = 0; i < l.calls; ++i) {
      calls.push_back(asio::co_spawn(side.loop.Executor(),
                                     Query(*side.pool, "SELECT SLEEP(0.02), ?", {std::int64_t{i}}), asio::use_future));
    }
    for (int i = 0; i < l.calls; ++i) {
      auto rows = calls[static_cast<std::size_t>(i)].get();
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      EXPECT_EQ(db::ToInt64(rows->At(0, 1)), i);
    }
    running = false;
    watcher.join();

    const std::string what = "max_open " + std::to_string(l.max_open);
    EXPECT_LE(peak_open.load(), l.max_open) << what;
    EXPECT_LE(peak_server.load(), l.max_open) << what;
    EXPECT_GE(peak_server.load(), 1) << what;
    EXPECT_GT(side.pool->Stats().waits, 0u) << what;
    std::this_thread::sleep_for(600ms);
    const db::PoolStats after = side.pool->Stats();
    EXPECT_LE(after.idle, l.max_idle) << what;
    EXPECT_EQ(after.open, after.idle) << what;
  }
}

// A session the server killed, and one past its lifetime, is not used
// again: the next call succeeds on a new session.
TEST(AsyncPoolTest, RetiresEndedAndExpiredSessions) {
  db::PoolLimits limits;
  limits.lifetime = 400ms;
  AsyncDb side(limits);
  auto admin = db::Connection::Open(db::ToConnectParams(TestSettings()), {.statement_cache = 0});
  ASSERT_TRUE(admin.has_value()) << admin.error().message;

  const std::int64_t first = SessionId(side);
  ASSERT_GT(first, 0);
  EXPECT_EQ(SessionId(side), first) << "an idle session is reused";
  ASSERT_TRUE((*admin)->Exec("KILL CONNECTION ?", {first}).has_value());
  std::this_thread::sleep_for(50ms);
  const std::int64_t second = SessionId(side);
  EXPECT_GT(second, 0) << "the call after the kill succeeds";
  EXPECT_NE(second, first);

  std::this_thread::sleep_for(500ms);
  const std::int64_t third = SessionId(side);
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second) << "a session past its lifetime is closed";
}

// What a statement gives on the event-loop connection: the rows as text, a
// failure with the server's text and number, and the reply limit.
TEST(AsyncPoolTest, RowsFailuresAndReplyLimit) {
  db::PoolLimits limits;
  limits.max_reply_bytes = 100;
  AsyncDb side(limits);
  struct Case {
    std::string sql;
    db::Params params;
    std::vector<std::optional<std::string>> cells;  // row by row
    unsigned int db_errno;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?, NULL", {std::int64_t{-7}, "text"}, {"-7", "text", std::nullopt}, 0, ""},
      {"SELECT 1 FROM DUAL WHERE ? = 2", {std::int64_t{1}}, {}, 0, ""},
      {"SELECT 1 UNION ALL SELECT 2", {}, {"1", "2"}, 0, ""},
      {"SELECT ?", {std::string(200, 'x')}, {std::string(200, 'x')}, 0, ""},
      {"SELECT ?", {std::string(400, 'x')}, {}, 0, "reply exceeds 100 bytes; use a smaller page"},
      {"SELECT * FROM no_such_table", {}, {}, 1146, "no_such_table"},
      {"SELECT ?", {}, {}, 0, "statement expects 1 values, got 0"},
  };
  for (const Case& c : cases) {
    auto rows = side.Run(Query(*side.pool, c.sql, c.params));
    if (!c.error_part.empty()) {
      ASSERT_FALSE(rows.has_value()) << c.sql;
      EXPECT_NE(rows.error().message.find(c.error_part), std::string::npos) << rows.error().message;
      EXPECT_EQ(rows.error().db_errno, c.db_errno) << c.sql;
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << c.sql << ": " << rows.error().message;
    std::vector<std::optional<std::string>> cells;
    for (std::size_t r = 0; r < rows->RowCount(); ++r) {
      for (std::size_t col = 0; col < rows->ColumnCount(); ++col) cells.push_back(rows->At(r, col));
    }
    EXPECT_EQ(cells, c.cells) << c.sql;
  }
  // Each of those ran on the one session, which is still good.
  EXPECT_EQ(side.pool->Stats().opened_total, 1u);
}

}  // namespace
}  // namespace artshow::test
