#pragma once
// Store of table show_apply: applications to hold shows. Reads and the
// insert run on the shared pool; UpdateShowApply opens a transaction of its
// own and hands it to the caller. Every statement keeps to live rows.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "dao/paging.h"
#include "dao/queries.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/show_apply.h"

namespace artshow::dao {

// Creates an application: a new ApplyUID, the number ApplySeq ("ASA" and the
// local time as YYYYMMDDhhmmss) and status 1 replace whatever the record held,
// then the row is inserted with every column. The record is filled in place,
// even when the insert fails.
Status SaveShowApply(db::CallPool pool, model::ShowApply& record);

// Begins a transaction on the shared pool and, in it, writes the record's
// non-zero, non-empty fields (never apply_uid or the common columns) plus
// updated_at to the live application of record.ApplyUID. The transaction is
// returned open, for the caller to go on in, commit or roll back; on
// failure it has been rolled back.
Result<std::unique_ptr<db::Tx>> UpdateShowApply(db::CallPool pool, const model::ShowApply& record);

// Live applications in query.status (2 when it is 0): the count, then the page.
// A failed count gives 0 and no rows; a failed page keeps the count.
Page<model::ShowApply> ShowApplyList(db::CallPool pool, const ApplyListQuery& query);

// The live application with that UID, or an empty record.
Result<model::ShowApply> ShowApplyDetail(db::CallPool pool, const std::string& apply_uid);

}  // namespace artshow::dao
