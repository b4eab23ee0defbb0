#include "service/async_reads.h"

#include "dao/async_reads.h"
#include "service/art_show.h"

namespace artshow::service {

boost::asio::awaitable<Result<::ArtShow::ShowArtworkDetailRes>> ShowArtworkInfo(
    db::AsyncPool& pool, const ::ArtShow::ArtworkDetailReq& req) {
  auto artworks = co_await dao::ArtworkPriceList(pool, req.showuid());
  if (!artworks) co_return Fail(artworks.error());
  co_return ShowArtworkReply(*artworks);
}

boost::asio::awaitable<Result<::ArtShow::ShowStatusRes>> QueryShowStatus(db::AsyncPool& pool,
                                                                         const ::ArtShow::ShowStatusReq& req) {
  const std::vector<std::string> uids(req.showuid().begin(), req.showuid().end());
  auto rows = co_await dao::QueryArtShow(pool, uids);
  if (!rows) co_return Fail(rows.error());
  co_return ShowStatusReply(*rows);
}

}  // namespace artshow::service
