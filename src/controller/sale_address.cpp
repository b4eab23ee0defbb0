// The sale-address lookup: the "0" parent by default; a failure reaches the
// caller with the store's own text.
#include "service/sale_address.h"
#include "controller/art_show_provider.h"

namespace artshow::controller {

Result<::ArtShow::SaleAddressRes> ArtShowProvider::QuerySaleAddress(const CallContext&,
                                                                    ::ArtShow::SaleAddressReq& req) {
  if (auto ok = CheckQuerySaleAddress(req, limits_); !ok) return Fail(ok.error());
  return service::QuerySaleAddress(req.parentname().empty() ? "0" : req.parentname());
}

}  // namespace artshow::controller
