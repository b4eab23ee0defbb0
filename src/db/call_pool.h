#pragma once
// The connection pool as one call uses it: every statement, transaction and
// shared read it runs is bounded by the call's deadline. Small enough to
// pass by value; built from a bare Pool it has no budget (start-up, tools).
#include <memory>
#include <source_location>
#include <string_view>
#include <vector>

#include "db/deadline.h"
#include "db/handle.h"

namespace artshow::db {

class Pool;
class Tx;

class CallPool final : public Handle {
 public:
  // Implicit: a store or operation given the bare pool runs without a budget.
  CallPool(Pool& pool, Deadline deadline = {}) : pool_(&pool), deadline_(deadline) {}  // NOLINT

  Result<ExecResult> Exec(std::string_view sql, const Params& params,
                          std::source_location where = std::source_location::current()) override;
  Result<Rows> Query(std::string_view sql, const Params& params,
                     std::source_location where = std::source_location::current()) override;
  Result<Rows> QueryWithin(std::string_view sql, const Params& params, Deadline deadline,
                           std::source_location where = std::source_location::current()) override;
  Result<std::unique_ptr<Tx>> Begin(const struct TxStatements& statements,
                                    std::source_location where = std::source_location::current());
  // Pool::QueryCoalesced within this budget.
  Result<std::shared_ptr<const Rows>> QueryCoalesced(std::string_view sql, const Params& params,
                                                     std::source_location where = std::source_location::current());

  // Pool::QueryBatched within this budget.
  Result<Rows> QueryBatched(const struct BatchedRead& read, const std::string& key,
                            std::source_location where = std::source_location::current());
  Result<Rows> QueryBatched(const struct BatchedRead& read, std::vector<std::string> keys,
                            std::source_location where = std::source_location::current());

  int TransactionRetries() const;
  Deadline deadline() const { return deadline_; }

 private:
  Pool* pool_;
  Deadline deadline_;
};

}  // namespace artshow::db
