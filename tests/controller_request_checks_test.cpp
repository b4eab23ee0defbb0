// The provider's failure texts: what reaches the caller, and what stays
// behind as the cause.
#include <gtest/gtest.h>

#include "controller/request_checks.h"

namespace artshow::controller {
namespace {

TEST(Reported, AnInternalFailureReadsAsTheFixedTextAndKeepsItsCause) {
  Error store_failure("Table 'artshow.art_show' doesn't exist");
  store_failure.db_errno = 1146;
  const Error reported = Reported(store_failure, "查询失败");
  EXPECT_EQ(reported.message, "查询失败");
  EXPECT_EQ(reported.code, ErrorCode::kUnknown);
  EXPECT_EQ(reported.cause, "Table 'artshow.art_show' doesn't exist");

  // Reported again further up: the first cause stays.
  EXPECT_EQ(Reported(reported, "更新失败").cause, "Table 'artshow.art_show' doesn't exist");
}

TEST(Reported, RefusalsThatTellTheCallerWhatToChangeGoOutAsTheyAre) {
  // A write that may have landed says so: a fixed text would invite a retry.
  Error unanswered("the database did not answer the COMMIT within 75 s");
  unanswered.outcome_unknown = true;
  for (const Error& refusal :
       {Error("SaveShowReq.Artwork has 1001 entries", ErrorCode::kInvalidArgument), ReplyTooLarge(4096), unanswered}) {
    SCOPED_TRACE(refusal.message);
    const Error reported = Reported(refusal, "查询失败");
    EXPECT_EQ(reported.message, refusal.message);
    EXPECT_EQ(reported.code, refusal.code);
  }
}

}  // namespace
}  // namespace artshow::controller
