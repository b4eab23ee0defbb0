#include "service/sale_address.h"

#include "dao/sale_address.h"
#include "serializer/sale_address.h"

namespace artshow::service {

Result<::ArtShow::SaleAddressRes> QuerySaleAddress(const std::string& parentName, std::ostream& out) {
  auto records = dao::QuerySaleAddress(parentName);
  if (!records) return Fail(records.error());
  return serializer::BuildSaleAddressRpc(*records, out);
}

}  // namespace artshow::service
