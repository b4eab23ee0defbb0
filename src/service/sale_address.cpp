#include "service/sale_address.h"

#include "dao/sale_address.h"
#include "serializer/sale_address.h"

namespace artshow::service {

Result<::ArtShow::SaleAddressRes> QuerySaleAddress(const std::string& parent_name, std::ostream& out) {
  auto records = dao::QuerySaleAddress(parent_name);
  if (!records) return Fail(records.error());
  return serializer::BuildSaleAddressMessage(*records, out);
}

}  // namespace artshow::service
