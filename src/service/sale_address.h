#pragma once
// The sale-address lookup.
#include <string>
#include <vector>

#include "common/error.h"
#include "model/sale_address.h"

namespace artshow::service {

// The live sale addresses whose parent is parent_name.
Result<std::vector<model::SaleAddress>> QuerySaleAddress(const std::string& parent_name);

}  // namespace artshow::service
