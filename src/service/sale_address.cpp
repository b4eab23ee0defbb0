/*
 * Passes the lookup straight to the dao and returns its rows or error unchanged.
 */
#include "service/sale_address.h"

#include "dao/sale_address.h"

namespace artshow::service {

Result<std::vector<model::SaleAddress>> QuerySaleAddress(db::CallPool pool, const std::string& parent_name) {
  return dao::QuerySaleAddress(pool, parent_name);
}

}  // namespace artshow::service
