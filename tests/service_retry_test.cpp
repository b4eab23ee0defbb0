// Reruns of transactions that lost on their locks.
#include <gtest/gtest.h>

#include "service/retry.h"

namespace artshow::service {
namespace {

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
      if (attempts <= c.failures) return Fail(DbError(c.db_errno));
      return attempts;
    });
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(outcome.has_value(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(outcome.error().db_errno, c.db_errno);
    }
  }
}

}  // namespace
}  // namespace artshow::service
