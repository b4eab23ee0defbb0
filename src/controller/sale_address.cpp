// The sale-address lookup: the "0" parent by default; a failure reaches the
// caller with the store's own text.
#include <sstream>

#include "controller/art_show_provider.h"
#include "serializer/sale_address.h"
#include "service/sale_address.h"

namespace artshow::controller {

Result<::ArtShow::SaleAddressRes> ArtShowProvider::QuerySaleAddress(const CallContext& call,
                                                                    ::ArtShow::SaleAddressReq& req) {
  if (auto ok = CheckQuerySaleAddress(req, limits_); !ok) return Fail(ok.error());
  auto records = service::QuerySaleAddress(Db(call), req.parentname().empty() ? "0" : req.parentname());
  if (!records) return Fail(records.error());
  // One console line per row.
  std::ostringstream dump;
  ::ArtShow::SaleAddressRes res = serializer::BuildSaleAddressMessage(*records, dump);
  console_.Out(dump.str());
  return res;
}

}  // namespace artshow::controller
