// Reruns of transactions that lost on their locks.
#include <gtest/gtest.h>

#include "service/retry.h"

namespace artshow::service {
namespace {

// The message is the same for every errno, so a test can recognise this error later by its text.
Error DbError(unsigned int db_errno) {
  Error e("from the server");
  e.db_errno = db_errno;
  return e;
}

TEST(LockRetries, OnlyLockLossesAreRunAgainAndAtMostTheGivenTimes) {
  struct Case {
    const char* name;
    unsigned int db_errno;  // of every failing attempt
    int failures;           // attempts that fail before one succeeds
    int retries;
    // Counts the first run too: with 3 retries, an endless deadlock gives 1 + 3 = 4 attempts.
    int want_attempts;
    bool want_ok;
  };
  const Case cases[] = {
      {"deadlock victim, then success", kErDeadlock, 2, 3, 3, true},
      {"lock wait timeout, then success", kErLockWaitTimeout, 1, 3, 2, true},
      {"always a deadlock", kErDeadlock, 100, 3, 4, false},
      {"no retries configured", kErDeadlock, 1, 0, 1, false},
      {"another failure is final", 1406, 1, 3, 1, false},
      {"no database error is final", 0, 1, 3, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    Result<int> outcome = WithLockRetries(c.retries, db::Deadline(), [&]() -> Result<int> {
      ++attempts;
      // With failures = 2, attempts 1 and 2 fail and the third returns 3.
      if (attempts <= c.failures) return Fail(DbError(c.db_errno));
      return attempts;
    });
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(outcome.has_value(), c.want_ok);
    if (!c.want_ok) {
      // The caller must get the database's own error number back, whether the reruns ran out or
      // none was made.
      EXPECT_EQ(outcome.error().db_errno, c.db_errno);
    }
  }
}

TEST(LockRetries, TheBudgetEndsTheRerunsAndNamesWhy) {
  using namespace std::chrono_literals;
  int attempts = 0;
  const auto started = std::chrono::steady_clock::now();
  Result<int> outcome = WithLockRetries(100, db::Deadline::In(60ms), [&]() -> Result<int> {
    ++attempts;
    return Fail(DbError(kErDeadlock));
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_LE(took, 200ms) << "reruns went on past the budget";
  // The first backoff is under 10ms, well inside the 60ms budget.
  EXPECT_GE(attempts, 2) << "a rerun fits in the budget";
  // Shows that the budget, not the limit of 100 retries, ended the loop.
  EXPECT_LT(attempts, 100);
  // Either the budget was spent, or what is left cannot hold another backoff.
  if (outcome.error().code == ErrorCode::kDeadlineExceeded) {
    // A deadline error carries the message of the failed attempt as its cause, so the database
    // failure is not lost.
    EXPECT_EQ(outcome.error().cause, "from the server");
  } else {
    EXPECT_EQ(outcome.error().db_errno, kErDeadlock);
  }
}

TEST(LockRetries, BackoffsAreJitteredAndGrow) {
  for (int rerun = 1; rerun <= 3; ++rerun) {
    // The lower bound doubles with each rerun: 5ms, 10ms, 20ms.
    const auto base = std::chrono::microseconds(5'000 << (rerun - 1));
    // The pause is random, so one draw could fall in range by luck.
    for (int i = 0; i < 20; ++i) {
      const auto pause = RetryBackoff(rerun);
      EXPECT_GE(pause, base);
      // The upper bound is exclusive, so the ranges of successive reruns meet without overlapping:
      // 5 to 10ms, then 10 to 20ms.
      EXPECT_LT(pause, 2 * base);
    }
  }
}

}  // namespace
}  // namespace artshow::service
