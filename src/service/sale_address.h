#pragma once
// The sale-address lookup.
#include <string>
#include <vector>

#include "common/error.h"
#include "model/sale_address.h"

namespace artshow::db {
class Pool;  // the operations read and write through the pool they are given
}  // namespace artshow::db

namespace artshow::service {

// The live sale addresses whose parent is parent_name.
Result<std::vector<model::SaleAddress>> QuerySaleAddress(db::Pool& pool, const std::string& parent_name);

}  // namespace artshow::service
