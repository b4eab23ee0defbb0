#pragma once
// The statements that open and end the services' transactions, named here
// with the stores' own; the pool runs them (db::Tx).
#include <memory>
#include <source_location>

#include "common/error.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::dao {

inline constexpr db::TxStatements kTransactionSql{
    .begin = "BEGIN",
    .commit = "COMMIT",
    .rollback = "ROLLBACK",
};

// Begins a transaction within the call's budget; db::Tx::Commit and
// db::Tx::Rollback end it with kTransactionSql's statements.
inline Result<std::unique_ptr<db::Tx>> BeginTransaction(
    db::CallPool pool, std::source_location where = std::source_location::current()) {
  return pool.Begin(kTransactionSql, where);
}

}  // namespace artshow::dao
