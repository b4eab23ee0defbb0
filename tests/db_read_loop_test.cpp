// Reads on the read loop: the pool's statements on fibers, on the loop's own
// connections, with the same budgets as on a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/read_loop.h"
#include "support/db.h"
#include "support/tcp_proxy.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `read` on a fiber of `loop` and hands back what it returned.
template <class Read>
auto OnLoop(ReadLoop& loop, Read read) {
  auto promise = std::make_shared<std::promise<decltype(read())>>();
  auto future = promise->get_future();
  EXPECT_TRUE(loop.Submit([promise, read = std::move(read)]() mutable { promise->set_value(read()); }));
  return future;
}

class ReadLoopDbTest : public DbTest {
 protected:
  CapturedLog log_;
};

TEST_F(ReadLoopDbTest, ReadsWaitForTheDatabaseWithoutHoldingTheLoopAndWithinTheirBudget) {
  auto own = NewTestPool(log_.log, {.read_connections = 2});
  ReadLoop loop;
  const auto started = Clock::now();
  auto slow1 = OnLoop(loop, [&] { return own->Query("SELECT SLEEP(0.5)", {}, db::Deadline::In(5s)); });
  auto slow2 = OnLoop(loop, [&] { return own->Query("SELECT SLEEP(0.5)", {}, db::Deadline::In(5s)); });
  // Both of the loop's connections are busy: this read waits for one, and
  // its budget ends the wait.
  auto waiting = OnLoop(loop, [&] { return own->Query("SELECT 1", {}, db::Deadline::In(150ms)); });
  // A call that waits for nothing ends at once.
  auto quick = OnLoop(loop, [] { return Clock::now(); });
  EXPECT_LT(quick.get() - started, 100ms) << "a read held the loop's thread";

  auto spent = waiting.get();
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error().code, ErrorCode::kDeadlineExceeded) << spent.error().message;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 450ms);
  EXPECT_TRUE(slow1.get());
  EXPECT_TRUE(slow2.get());
  EXPECT_LE(own->Stats().read_loop_open, 2);
  EXPECT_EQ(own->Stats().open, 0) << "the loop's reads took the workers' connections";

  // Freed connections serve the next reads, rows and all.
  auto rows = OnLoop(loop, [&] { return own->Query("SELECT ?, ?", {std::int64_t{7}, std::string("seven")}); }).get();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(db::ToInt64(rows->At(0, 0)), 7);
  EXPECT_EQ(db::ToText(rows->At(0, 1)), "seven");
}

TEST_F(ReadLoopDbTest, ADatabaseThatStopsAnsweringCostsAReadItsBudgetAndTheLoopNothing) {
  TcpProxy proxy(TestSettings().DbHost, std::stoi(TestSettings().DbPort));
  db::ConnectParams params = db::ToConnectParams(TestSettings());
  params.port = std::to_string(proxy.port());
  db::Pool own(params, {}, log_.log);
  ReadLoop loop;
  // A connection of the loop's that is idle when the hang starts.
  ASSERT_TRUE(OnLoop(loop, [&] { return own.Query("SELECT 1", {}, db::Deadline::In(2s)); }).get());

  proxy.Hang();
  const auto started = Clock::now();
  auto hung = OnLoop(loop, [&] { return own.Query("SELECT 1", {}, db::Deadline::In(300ms)); });
  auto quick = OnLoop(loop, [] { return Clock::now(); });
  EXPECT_LT(quick.get() - started, 100ms) << "the hung read held the loop's thread";
  auto outcome = hung.get();
  const auto took = Clock::now() - started;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, ErrorCode::kDeadlineExceeded) << outcome.error().message;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 700ms);

  proxy.Resume();
  auto after = OnLoop(loop, [&] { return own.Query("SELECT 1", {}, db::Deadline::In(2s)); }).get();
  EXPECT_TRUE(after) << after.error().message;
}

}  // namespace
}  // namespace artshow::test
