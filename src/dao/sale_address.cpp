/*
 * Binds the parent name as a parameter, keeps soft-deleted rows out, and hands a failed query's
 * error on as it came, apart from an empty result.
 */
#include "dao/sale_address.h"

#include "dao/record_mapping.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::dao {

Result<std::vector<model::SaleAddress>> QuerySaleAddress(db::CallPool pool, const std::string& parent_name) {
  auto rows = pool.Query("SELECT * FROM `sale_address` WHERE parent_name = ?  AND `sale_address`.`deleted_at` IS NULL",
                         {parent_name});
  if (!rows) return Fail(rows.error());
  return ReadAll<model::SaleAddress>(*rows);
}

}  // namespace artshow::dao
