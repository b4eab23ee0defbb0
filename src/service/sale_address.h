#pragma once
// The sale-address lookup.
#include <string>
#include <vector>

#include "common/error.h"
#include "model/sale_address.h"

namespace artshow::db {
class CallPool;  // the operations read and write through the pool, within the call's budget
}  // namespace artshow::db

namespace artshow::service {

// The live sale addresses whose parent is parent_name.
Result<std::vector<model::SaleAddress>> QuerySaleAddress(db::CallPool pool, const std::string& parent_name);

}  // namespace artshow::service
