#include "dao/show_apply.h"

#include <ctime>

#include "common/log.h"
#include "dao/live_rows.h"
#include "dao/record_mapping.h"
#include "dao/uuid.h"
#include "dao/transaction.h"
#include "model/status.h"

namespace artshow::dao {
namespace {

using model::ShowApply;

const std::string kLive = " AND " + LiveQuoted("show_apply");

// "ASA" followed by the local time as YYYYMMDDhhmmss.
std::string ApplySeq(model::Time now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char digits[32];
  std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &local);
  return std::string("ASA") + digits;
}

}  // namespace

Status SaveShowApply(db::CallPool pool, ShowApply& record) {
  auto uid = NewUUID();
  if (!uid) return Fail(uid.error());
  record.ApplyUID = std::move(*uid);
  record.ApplySeq = ApplySeq(db::Now());
  record.Status = model::ToNumber(model::ApplyStatus::kFiled);
  auto r = InsertRecord(pool, record);
  if (!r) {
    log::Error("ShowApply err", r.error());
    return Fail(r.error());
  }
  return Ok();
}

Result<std::unique_ptr<db::Tx>> UpdateShowApply(db::CallPool pool, const ShowApply& record) {
  auto begun = BeginTransaction(pool);
  if (!begun) {
    log::Error("ShowApply err", begun.error());
    return Fail(begun.error());
  }
  std::unique_ptr<db::Tx> tx = std::move(*begun);

  const Statement update = UpdateNonZeroColumns(record, "apply_uid", record.ApplyUID);
  auto r = tx->Exec(update.sql, update.params);
  if (!r) {
    log::Error("ShowApply err", r.error());
    (void)tx->Rollback();
    return Fail(r.error());
  }
  return tx;
}

Page<ShowApply> ShowApplyList(db::CallPool pool, const ApplyListQuery& query) {
  const std::int64_t status = query.status == 0 ? model::ToNumber(model::ApplyStatus::kListed) : query.status;
  // The live applications of the status, as the summary triggers keep them
  // summed (db/migrations/002_summaries.sql): a few rows whatever the size
  // of the table.
  const Statement count{"SELECT IFNULL(SUM(live), 0) FROM show_apply_summary WHERE status = ?", {status}};

  Statement page{"SELECT * FROM `show_apply` WHERE status = ?", {status}};
  page.sql += kLive;
  // No order is asked for, but one order for every page: otherwise the
  // database may read one page by an index and the next by a scan, and a row
  // would show on both or on neither.
  page.sql += " ORDER BY id";
  page.sql += PagingClause(query.paging, page.params);
  return ReadListing<ShowApply>(pool, page, "ShowApplyList err", count, "ShowApplyList count err",
                                CountOrder::kBeforePage);
}

Result<ShowApply> ShowApplyDetail(db::CallPool pool, const std::string& apply_uid) {
  std::string sql = "SELECT * FROM `show_apply` WHERE apply_uid = ?";
  sql += kLive;
  auto rows = pool.Query(sql, {apply_uid});
  if (!rows) {
    log::Error("ShowApplyDetail err", rows.error());
    return Fail(rows.error());
  }
  return ReadFirst<ShowApply>(*rows);
}

}  // namespace artshow::dao
