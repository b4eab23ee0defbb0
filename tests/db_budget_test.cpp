// A call's budget bounds every wait it makes on the database, and the pool
// survives a database that goes away, comes back or stops answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "dao/transaction.h"
#include "db/health_probe.h"
#include "support/db.h"
#include "support/tcp_proxy.h"

namespace artshow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How much later than its deadline a wait may end: the watchdog's wake-up and
// a sanitized build's slowness.
constexpr auto kMargin = 300ms;

// Returns the first cell of the first row as an integer. A failed query or an empty result gives
// -1, which no count can equal, so a caller comparing with 0 cannot pass by accident.
std::int64_t Number(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
  auto rows = pool.Query(sql, params);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows && !rows->Empty() ? db::ToInt64(rows->At(0, 0)) : -1;
}

// Reads through the shared pool, not the pool under test, so the count still works while that
// pool's connections are held, cut off or behind a hanging proxy.
std::int64_t SaleAddresses(const std::string& name) {
  return Number(SharedTestPool(), "SELECT count(*) FROM sale_address WHERE address = ?", {name});
}

// Checks both sides of the wait: for a budget of 400ms it accepts 350ms to 700ms. `started` has to
// be taken directly before the call. The ASSERT leaves only this helper, so the calling test
// carries on after a failure here.
template <class T>
void ExpectSpentWithin(const Result<T>& outcome, Clock::time_point started, std::chrono::milliseconds budget) {
  // Read before any check; the call itself has already run, because its outcome is an argument.
  const auto took = Clock::now() - started;
  ASSERT_FALSE(outcome.has_value()) << "the wait ended without the budget being spent";
  EXPECT_EQ(outcome.error().code, ErrorCode::kDeadlineExceeded) << outcome.error().message;
  EXPECT_LE(took, budget + kMargin) << "the wait outlasted its budget";
  EXPECT_GE(took, budget - 50ms) << "the wait ended early: " << outcome.error().message;
}

class BudgetTest : public DbTest {
 protected:
  // The test database's settings, reached through `proxy`.
  static db::ConnectParams Through(const TcpProxy& proxy) {
    // Only the port is replaced, so the proxy has to be reachable under the test database's own
    // host name.
    db::ConnectParams params = db::ToConnectParams(TestSettings());
    params.port = std::to_string(proxy.port());
    return params;
  }

  // A fixture member, so it outlives the pools that the test bodies create as locals with this
  // log.
  CapturedLog log_;
};

TEST_F(BudgetTest, EveryWaitEndsWithTheBudgetAndWritesNothing) {
  // With max_open 2, the two transactions of the first case leave no connection for its read. The
  // lock of the second case comes from `other`, so that it does not use up one of these two.
  auto own = NewTestPool(log_.log, {.max_open = 2, .tx_reserve = 0});
  auto other = NewTestPool(log_.log);
  ASSERT_TRUE(pool().Exec("INSERT INTO sale_address (address, parent_name) VALUES ('locked', '0')", {}));

  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
    // Arranges what the call waits for; returns what undoes it.
    std::function<std::function<void()>()> arrange;
    // The call: a write in a transaction of `budget`, or a read.
    std::function<Status(db::Deadline)> call;
  };
  // Writes a row before it waits, so a spent budget always meets a transaction with something to
  // lose. The deadline is given to Begin alone and has to cover the later statements too. A failed
  // wait returns before Commit, and dropping `tx` must then discard the row.
  auto insert_then = [&](db::Deadline deadline, const std::function<Status(db::Tx&)>& wait) -> Status {
    auto tx = own->Begin(dao::kTransactionSql, deadline);
    if (!tx) return Fail(tx.error());
    if (auto r = (*tx)->Exec("INSERT INTO sale_address (address, parent_name) VALUES ('written', '0')", {}); !r) {
      return Fail(r.error());
    }
    if (auto waited = wait(**tx); !waited) return waited;
    return (*tx)->Commit();
  };
  // Keeps the row lock from arrange to undo. Declared after `other`, it is destroyed before that
  // pool, also when the test ends early.
  std::unique_ptr<db::Tx> holder;
  const Case cases[] = {
      {"pool exhausted", 400ms,
       [&] {
         auto a = own->Begin(dao::kTransactionSql), b = own->Begin(dao::kTransactionSql);
         EXPECT_TRUE(a && b);
         // std::function needs a copyable callable, and a vector of unique_ptr is not copyable, so
         // the undo step shares ownership of it. Clearing the vector ends both transactions, and
         // the cases after this one need those connections.
         auto held = std::make_shared<std::vector<std::unique_ptr<db::Tx>>>();
         held->push_back(std::move(*a));
         held->push_back(std::move(*b));
         return std::function<void()>([held] { held->clear(); });
       },
       [&](db::Deadline d) -> Status {
         auto r = own->Query("SELECT 1", {}, d);
         return r ? Ok() : Status(Fail(r.error()));
       }},
      {"row locked elsewhere", 1200ms,
       [&] {
         auto tx = other->Begin(dao::kTransactionSql);
         // FOR UPDATE locks the row until this transaction ends, so the UPDATE in the call below
         // blocks on it.
         EXPECT_TRUE(tx && (*tx)->Query("SELECT id FROM sale_address WHERE address = 'locked' FOR UPDATE", {}));
         holder = std::move(*tx);
         return std::function<void()>([&] { holder.reset(); });
       },
       [&](db::Deadline d) {
         return insert_then(d, [](db::Tx& tx) -> Status {
           auto r = tx.Exec("UPDATE sale_address SET parent_name = 'changed' WHERE address = 'locked'", {});
           return r ? Ok() : Status(Fail(r.error()));
         });
       }},
      {"long statement", 600ms, [] { return std::function<void()>([] {}); },
       [&](db::Deadline d) {
         return insert_then(d, [](db::Tx& tx) -> Status {
           auto r = tx.Query("SELECT SLEEP(5)", {});
           return r ? Ok() : Status(Fail(r.error()));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto undo = c.arrange();
    // Taken after arrange, so that the time for the setup does not count against the budget.
    const auto started = Clock::now();
    Status outcome = c.call(db::Deadline::In(c.budget));
    ExpectSpentWithin(outcome, started, c.budget);
    undo();
    EXPECT_EQ(SaleAddresses("written"), 0) << "a call whose budget ran out wrote";
    EXPECT_EQ(Number(pool(), "SELECT count(*) FROM sale_address WHERE parent_name = 'changed'"), 0);
  }
  // The pool is whole again: a call after them runs.
  EXPECT_EQ(Number(*own, "SELECT 1"), 1);
}

// A read of one key that takes as long as its key says, and its batched form.
std::string SleepyReads(std::size_t n) { return "SELECT SLEEP(0.2) AS n, k AS show_uid FROM (SELECT 1 AS k) AS t WHERE k IN " + db::InList(n); }
// The single form sleeps for its key in seconds: key "1" takes one second, key "0" no time. In the
// batched form only k = 1 has a row, after 0.2 seconds.
const db::BatchedRead kSleepy{"SELECT SLEEP(?) AS n, '1' AS show_uid", &SleepyReads, "show_uid"};

TEST_F(BudgetTest, AWaitForABatchedReadEndsWithTheBudgetAndLaterCallsStillRead) {
  auto running = std::async(std::launch::async, [&] { return pool().QueryBatched(kSleepy, "1"); });
  std::this_thread::sleep_for(150ms);  // the one-second read runs
  const auto started = Clock::now();
  // Key "0" needs no time of its own, so what uses up the budget is the wait behind the running
  // read. That wait starts at about 150ms and ends at about 450ms, well before the first read is
  // done.
  ExpectSpentWithin(pool().QueryBatched(kSleepy, "0", db::Deadline::In(300ms)), started, 300ms);
  // Queued behind the same running read, but with a budget that outlasts it. The abandoned wait
  // before it must not have spoiled the batching for this key.
  auto patient = std::async(std::launch::async, [&] { return pool().QueryBatched(kSleepy, "0", db::Deadline::In(5s)); });
  ASSERT_TRUE(running.get().has_value());
  auto read = patient.get();
  ASSERT_TRUE(read.has_value()) << read.error().message;
}

TEST_F(BudgetTest, ATransactionWhoseBudgetIsSpentRollsBackInsteadOfCommitting) {
  auto tx = pool().Begin(dao::kTransactionSql, db::Deadline::In(200ms));
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO sale_address (address, parent_name) VALUES ('late', '0')", {}));
  // The budget runs out between statements, so no statement is cut off and Commit itself has to
  // find the 200ms spent.
  std::this_thread::sleep_for(300ms);
  auto committed = (*tx)->Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(SaleAddresses("late"), 0);
}

// A read that outlasts the client's read timeout may still be running on the
// server: it fails once, as a timeout, and is not sent again on a new
// connection (which would run it twice, and wait twice).
TEST_F(BudgetTest, AReadEndedByTheReadTimeoutIsNotRunAgain) {
  auto own = NewTestPool(log_.log, {.io_timeout = std::chrono::seconds(1)});
  const auto started = Clock::now();
  auto read = own->Query("SELECT SLEEP(4)", {});
  const auto took = Clock::now() - started;
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, ErrorCode::kDeadlineExceeded) << read.error().message;
  EXPECT_NE(read.error().message.find("read timeout"), std::string::npos) << read.error().message;
  // One run ends after the one-second timeout; a second run would bring the total to about two
  // seconds, above this bound.
  EXPECT_LT(took, 1900ms) << "the read was sent a second time";
  EXPECT_EQ(own->Stats().opened_total, 1u);
}

TEST_F(BudgetTest, AStatementWaitsNoLongerThanItsBudgetForADatabaseThatStopsAnswering) {
  TcpProxy proxy(TestSettings().DbHost, std::stoi(TestSettings().DbPort));
  const db::ConnectParams params = Through(proxy);
  db::Pool own(params, {}, log_.log);
  ASSERT_TRUE(own.Begin(dao::kTransactionSql));  // a connection that is idle when the hang starts

  proxy.Hang();
  // The accepted ranges, 250ms to 600ms and 650ms to 1000ms, do not overlap, so a fixed timeout
  // that ignores the budget cannot satisfy both.
  for (auto budget : {300ms, 700ms}) {
    const auto started = Clock::now();
    ExpectSpentWithin(own.Query("SELECT 1", {}, db::Deadline::In(budget)), started, budget);
    const auto tx_started = Clock::now();
    ExpectSpentWithin(own.Begin(dao::kTransactionSql, db::Deadline::In(budget)), tx_started, budget);
  }
  proxy.Resume();
  auto after = own.Query("SELECT 1", {}, db::Deadline::In(2s));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_GE(own.Stats().cut_off, 1u) << "a statement waiting on the server was cut off";
}

TEST_F(BudgetTest, TheFirstCallsAfterTheDatabaseCameBackSucceed) {
  TcpProxy proxy(TestSettings().DbHost, std::stoi(TestSettings().DbPort));
  const db::ConnectParams params = Through(proxy);
  db::Pool own(params, {}, log_.log);
  // Several idle connections, all of which the restart drops.
  {
    std::vector<std::unique_ptr<db::Tx>> open;
    // Transactions open at the same time cannot share a connection, so four of them force four
    // connections, which become idle together when the vector goes out of scope. With just one,
    // the read below could use up the only dead connection and Begin would not meet any.
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*own.Begin(dao::kTransactionSql)));
  }
  ASSERT_EQ(own.Stats().idle, 4);
  proxy.Down();
  std::this_thread::sleep_for(100ms);
  proxy.Up();

  auto read = own.Query("SELECT 1", {}, db::Deadline::In(2s));
  EXPECT_TRUE(read) << read.error().message;
  auto tx = own.Begin(dao::kTransactionSql, db::Deadline::In(2s));
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_TRUE((*tx)->Query("SELECT 1", {}));
  EXPECT_TRUE((*tx)->Commit());
}

// Waits until `probe` says `reachable`, at most `limit`.
bool AwaitReachable(const db::HealthProbe& probe, bool reachable, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (probe.Reachable() == reachable) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, so that a change during the final 20ms sleep still counts.
  return probe.Reachable() == reachable;
}

TEST_F(BudgetTest, HealthFollowsADatabaseThatGoesAwayOrHangsAndComesBack) {
  TcpProxy proxy(TestSettings().DbHost, std::stoi(TestSettings().DbPort));
  const db::ConnectParams params = Through(proxy);
  // The callback can run while the test thread is busy, so both sides take the mutex. It and
  // `changes` are declared before the probe and so outlive it.
  std::mutex mu;
  std::vector<bool> changes;
  db::HealthProbe probe(params, {.interval = 100ms, .timeout = 300ms, .failures = 2}, [&](bool reachable) {
    std::lock_guard lock(mu);
    changes.push_back(reachable);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(probe.Reachable());

  proxy.Down();
  EXPECT_TRUE(AwaitReachable(probe, false, 2s)) << "still reachable with the database gone";
  proxy.Up();
  EXPECT_TRUE(AwaitReachable(probe, true, 2s)) << "not reachable again after the database came back";
  proxy.Hang();
  // A hanging database returns no error, so a check has to run into its timeout first; hence the
  // longer limit than for Down.
  EXPECT_TRUE(AwaitReachable(probe, false, 3s)) << "still reachable with the database hanging";
  proxy.Resume();
  EXPECT_TRUE(AwaitReachable(probe, true, 2s));
  std::lock_guard lock(mu);
  // The list starts with false: the initial reachable state is not reported as a change.
  EXPECT_EQ(changes, (std::vector<bool>{false, true, false, true})) << "each change is reported once";
}

// The test's own MariaDB process, stopped with SIGSTOP for the life of the
// guard; scripts/test names its pid file.
class StoppedDatabase {
 public:
  StoppedDatabase() {
    std::ifstream file(Env("ARTSHOW_TEST_DB_PID_FILE"));
    file >> pid_;
    // A missing or unreadable pid file leaves pid_ at 0. The guard matters because kill with 0 or
    // a negative pid signals whole groups of processes.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~StoppedDatabase() { Resume(); }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    // Makes a second call, such as the one from the destructor, do nothing.
    pid_ = 0;
  }
  bool Stopped() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

TEST_F(BudgetTest, ADatabaseProcessThatIsStoppedHoldsNoCallPastItsBudget) {
  if (Env("ARTSHOW_TEST_DB_PID_FILE").empty()) GTEST_SKIP() << "ARTSHOW_TEST_DB_PID_FILE is not set";
  auto own = NewTestPool(log_.log);
  ASSERT_TRUE(own->Begin(dao::kTransactionSql));  // an idle connection
  std::atomic<bool> reachable{true};
  db::HealthProbe probe(db::ToConnectParams(TestSettings()), {.interval = 100ms, .timeout = 300ms, .failures = 2},
                        [&](bool r) { reachable = r; });
  {
    // The guard's scope ends before the recovery checks, which need a running server. Its
    // destructor also wakes the process when an ASSERT leaves the block early.
    StoppedDatabase stopped;
    ASSERT_TRUE(stopped.Stopped());
    const auto started = Clock::now();
    // Begin, Exec and Commit share one budget of 800ms, and whichever of them meets the stopped
    // server supplies the status to check.
    Status written = [&]() -> Status {
      auto tx = own->Begin(dao::kTransactionSql, db::Deadline::In(800ms));
      if (!tx) return Fail(tx.error());
      auto r = (*tx)->Exec("INSERT INTO sale_address (address, parent_name) VALUES ('stopped', '0')", {});
      if (!r) return Fail(r.error());
      return (*tx)->Commit();
    }();
    ExpectSpentWithin(written, started, 800ms);
    EXPECT_TRUE(AwaitReachable(probe, false, 3s)) << "health did not notice the stopped database";
  }
  EXPECT_TRUE(AwaitReachable(probe, true, 3s)) << "health did not notice the database answering again";
  auto read = own->Query("SELECT 1", {}, db::Deadline::In(3s));
  EXPECT_TRUE(read) << read.error().message;
  // Counted once the process runs again, since it may then still handle requests that had already
  // reached its socket.
  EXPECT_EQ(SaleAddresses("stopped"), 0);
}

// A COMMIT the network holds past the call's budget: its answer is awaited
// (for the read timeout), so the caller learns that it landed; one that
// never comes back is reported as of unknown outcome, not as a spent budget.
TEST_F(BudgetTest, ACommitHeldPastTheBudgetReportsWhatHappened) {
  TcpProxy proxy(TestSettings().DbHost, std::stoi(TestSettings().DbPort));
  db::Pool own(Through(proxy), {.io_timeout = std::chrono::seconds(2)}, log_.log);
  // Leaves an uncommitted insert behind, so it has to run while the proxy still forwards. The
  // COMMIT is then the only exchange that the hang holds up.
  const auto write = [&](const std::string& address) -> std::unique_ptr<db::Tx> {
    auto tx = own.Begin(dao::kTransactionSql, db::Deadline::In(300ms));
    EXPECT_TRUE(tx);
    EXPECT_TRUE((*tx)->Exec("INSERT INTO sale_address (address, parent_name) VALUES (?, '0')", {address}));
    return tx ? std::move(*tx) : nullptr;
  };

  auto landed = write("late-commit");
  proxy.Hang();
  // Commit blocks until the proxy resumes, so it needs a thread of its own while this one calls
  // Resume.
  auto commit = std::async(std::launch::async, [&] { return landed->Commit(); });
  // Longer than the 300ms budget but shorter than the two-second read timeout, so the answer
  // arrives while Commit is still waiting for it.
  std::this_thread::sleep_for(800ms);  // well past the budget
  proxy.Resume();
  const Status committed = commit.get();
  EXPECT_TRUE(committed.has_value()) << committed.error().message;
  EXPECT_EQ(SaleAddresses("late-commit"), 1);

  auto lost = write("lost-commit");
  proxy.Hang();
  const auto started = Clock::now();
  // Called within its budget, so the COMMIT is sent; the proxy resumes only after the call has
  // given up. Whether the row landed is left unchecked, because either result is allowed.
  const Status unanswered = lost->Commit();
  const auto took = Clock::now() - started;
  proxy.Resume();
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_TRUE(unanswered.error().outcome_unknown) << unanswered.error().message;
  EXPECT_NE(unanswered.error().code, ErrorCode::kDeadlineExceeded);
  // The wait lasts for the two-second read timeout, not for the 300ms budget.
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 2s + kMargin);
  // A session whose COMMIT has no answer is in an unknown state, and the next caller must not
  // inherit it.
  EXPECT_EQ(own.Stats().open, 0) << "the session of the unanswered COMMIT was pooled";
}

}  // namespace
}  // namespace artshow::test
