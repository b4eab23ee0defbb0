/*
 * Forwards each operation to the pool it points to, adding the stored deadline and the caller's
 * source location; copies made from one object use the same pool and deadline.
 */
#include "db/call_pool.h"

#include "db/pool.h"

namespace artshow::db {

Result<ExecResult> CallPool::Exec(std::string_view sql, const Params& params, std::source_location where) {
  // The deadline is a point in time, so successive statements draw on one budget: after 3 s of 5,
  // the next has 2 s.
  return pool_->Exec(sql, params, deadline_, where);
}

Result<Rows> CallPool::Query(std::string_view sql, const Params& params, std::source_location where) {
  return pool_->Query(sql, params, deadline_, where);
}

Result<Rows> CallPool::QueryWithin(std::string_view sql, const Params& params, Deadline deadline,
                                   std::source_location where) {
  // The earlier deadline wins: with 5 s left, asking for 2 s gives 2, asking for 10 still gives 5.
  return pool_->Query(sql, params, deadline.At() < deadline_.At() ? deadline : deadline_, where);
}

Result<std::unique_ptr<Tx>> CallPool::Begin(const TxStatements& statements, std::source_location where) {
  return pool_->Begin(statements, deadline_, where);
}

Result<std::shared_ptr<const Rows>> CallPool::QueryCoalesced(std::string_view sql, const Params& params,
                                                             std::source_location where) {
  // The rows may be shared with other calls, hence const.
  return pool_->QueryCoalesced(sql, params, deadline_, where);
}

Result<Rows> CallPool::QueryBatched(const BatchedRead& read, const std::string& key, std::source_location where) {
  return pool_->QueryBatched(read, key, deadline_, where);
}

Result<Rows> CallPool::QueryBatched(const BatchedRead& read, std::vector<std::string> keys,
                                    std::source_location where) {
  return pool_->QueryBatched(read, std::move(keys), deadline_, where);
}

int CallPool::TransactionRetries() const { return pool_->TransactionRetries(); }

}  // namespace artshow::db
