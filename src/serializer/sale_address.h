#pragma once
// Builder of the sale-address lookup reply.
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "model/sale_address.h"
#include "pb/artshow.pb.h"

namespace artshow::serializer {

// One line dumping every field of a sale-address record, without the line
// break: {ID:.. CreatedAt:.. UpdatedAt:.. DeletedAt:.. Address:.. ParentName:..
// Level:.. StoreID:..}. Times are UTC as "YYYY-MM-DD hh:mm:ss UTC", an absent
// time is NULL; control characters in texts are escaped (\n, \r, \t, \xHH) so
// that a record always stays on one line.
std::string DumpSaleAddress(const model::SaleAddress& record);

// The reply of a sale-address lookup: one SaleAddress message (Address,
// StoreID) per record, in order; Msg empty. Writes DumpSaleAddress of each
// record as one line to `out`, which is standard output in the service.
::ArtShow::SaleAddressRes BuildSaleAddressMessage(const std::vector<model::SaleAddress>& records,
                                                  std::ostream& out = std::cout);

}  // namespace artshow::serializer
