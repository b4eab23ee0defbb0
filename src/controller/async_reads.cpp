#include "controller/async_reads.h"

#include "service/async_reads.h"

namespace artshow::controller {

boost::asio::awaitable<Result<::ArtShow::ShowArtworkDetailRes>> AsyncReadProvider::ShowArtworkInfo(
    const host::CallContext&, ::ArtShow::ArtworkDetailReq& req) {
  if (auto ok = CheckShowArtworkInfo(req, limits_); !ok) co_return Fail(ok.error());
  auto res = co_await service::ShowArtworkInfo(pool_, req);
  if (!res) co_return Fail(Reported(res.error(), kQueryFailed));
  co_return res;
}

boost::asio::awaitable<Result<::ArtShow::ShowStatusRes>> AsyncReadProvider::QueryShowStatus(
    const host::CallContext&, ::ArtShow::ShowStatusReq& req) {
  if (auto ok = CheckQueryShowStatus(req, limits_); !ok) co_return Fail(ok.error());
  auto res = co_await service::QueryShowStatus(pool_, req);
  if (!res) co_return Fail(Reported(res.error(), kQueryFailed));
  co_return res;
}

}  // namespace artshow::controller
