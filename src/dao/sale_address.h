#pragma once
// The one read of table sale_address (the service never writes it).
#include <string>
#include <vector>

#include "common/error.h"
#include "db/call_pool.h"
#include "db/pool.h"
#include "model/sale_address.h"

namespace artshow::dao {

// Live sale addresses whose parent_name equals parent_name exactly (an empty
// name matches only empty names). Failures are returned without a log record.
Result<std::vector<model::SaleAddress>> QuerySaleAddress(db::CallPool pool, const std::string& parent_name);

}  // namespace artshow::dao
