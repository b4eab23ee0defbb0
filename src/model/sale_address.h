#pragma once
#include <cstdint>
#include <string>

#include "model/common.h"

namespace artshow::model {

// One sale address (a store) under a parent name (table sale_address; read only).
struct SaleAddress : Common {
  std::string Address;
  std::string ParentName;
  std::int64_t Level = 0;
  std::string StoreID;
};

}  // namespace artshow::model
