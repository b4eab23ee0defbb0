#include "controller/art_show_provider.h"

namespace artshow::controller {

Result<::ArtShow::SaleAddressRes> ArtShowProvider::QuerySaleAddress(const CallContext& ctx, ::ArtShow::SaleAddressReq& req) {
  return ArtShowServiceBase::QuerySaleAddress(ctx, req);
}

}  // namespace artshow::controller
