#pragma once
// The sale-address lookup.
#include <iostream>
#include <ostream>
#include <string>

#include "common/error.h"
#include "pb/artshow.pb.h"

namespace artshow::service {

// The live sale addresses whose parent is parent_name, one reply entry and
// one dump line on `out` per row.
Result<::ArtShow::SaleAddressRes> QuerySaleAddress(const std::string& parent_name, std::ostream& out = std::cout);

}  // namespace artshow::service
