/*
 * Serves two reads as coroutines: check the request, await the service on the asynchronous pool,
 * then build the reply with the serializers ArtShowProvider uses too. The body starts only when
 * the awaitable is awaited and req is held by reference, so the caller must keep the request alive
 * until the coroutine has finished.
 */
#include "controller/async_reads.h"

#include "controller/commands.h"
#include "serializer/art_show.h"
#include "serializer/artwork_price.h"
#include "service/async_reads.h"

namespace artshow::controller {

boost::asio::awaitable<Result<::ArtShow::ShowArtworkDetailRes>> AsyncReadProvider::ShowArtworkInfo(
    const host::CallContext&, ::ArtShow::ArtworkDetailReq& req) {
  if (auto ok = CheckShowArtworkInfo(req, limits_); !ok) co_return Fail(ok.error());
  auto artworks = co_await service::ShowArtworkInfo(pool_, req.showuid());
  if (!artworks) co_return Fail(Reported(artworks.error(), kQueryFailed));
  co_return serializer::BuildShowArtworkDetailResMessage(*artworks);
}

boost::asio::awaitable<Result<::ArtShow::ShowStatusRes>> AsyncReadProvider::QueryShowStatus(
    const host::CallContext&, ::ArtShow::ShowStatusReq& req) {
  if (auto ok = CheckQueryShowStatus(req, limits_); !ok) co_return Fail(ok.error());
  // A named local lives in the coroutine frame, so the list stays valid while the read below is
  // suspended.
  const std::vector<std::string> show_uids = ToList(req.showuid());
  auto rows = co_await service::QueryShowStatus(pool_, show_uids);
  if (!rows) co_return Fail(Reported(rows.error(), kQueryFailed));
  co_return serializer::BuildShowStatusResMessage(*rows);
}

}  // namespace artshow::controller
