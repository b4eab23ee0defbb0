/*
 * Coroutine forwarders that hand the dao's result, rows or error, to the awaiting caller
 * unchanged.
 */
#include "service/async_reads.h"

#include "dao/async_reads.h"

namespace artshow::service {

// The coroutine keeps references, not copies, and starts only when awaited: `pool` and `show_uid`
// must outlive it.
boost::asio::awaitable<Result<std::vector<model::ArtworkPrice>>> ShowArtworkInfo(db::AsyncPool& pool,
                                                                                 const std::string& show_uid) {
  co_return co_await dao::ArtworkPriceList(pool, show_uid);
}

boost::asio::awaitable<Result<std::vector<model::ArtShowRes>>> QueryShowStatus(
    db::AsyncPool& pool, const std::vector<std::string>& show_uids) {
  co_return co_await dao::QueryArtShow(pool, show_uids);
}

}  // namespace artshow::service
