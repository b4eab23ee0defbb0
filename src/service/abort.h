#pragma once
// Ending a transaction that failed part-way.
#include <utility>

#include "common/error.h"
#include "db/pool.h"

namespace artshow::service {

// Ends `tx` with a rollback and hands back the failure that caused it. The
// failure is what the caller reports; a rollback that fails as well only
// means the connection is gone, which the server ends the transaction for.
inline std::unexpected<Error> Abort(db::Tx& tx, Error cause) {
  (void)tx.Rollback();
  return Fail(std::move(cause));
}

}  // namespace artshow::service
