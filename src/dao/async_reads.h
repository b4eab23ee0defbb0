#pragma once
// The reads that also run on the event-loop path, as coroutines on a
// db::AsyncPool: the same statements, values, rows and logged failures as
// their blocking namesakes in dao/art_show.h and dao/artwork_price.h.
#include <string>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "db/async_pool.h"
#include "model/art_show.h"
#include "model/artwork_price.h"

namespace artshow::dao {

// As QueryArtShow(pool, show_uids).
boost::asio::awaitable<Result<std::vector<model::ArtShowRes>>> QueryArtShow(db::AsyncPool& pool,
                                                                            const std::vector<std::string>& show_uids);

// As ArtworkPriceList(pool, show_uid).
boost::asio::awaitable<Result<std::vector<model::ArtworkPrice>>> ArtworkPriceList(db::AsyncPool& pool,
                                                                                  const std::string& show_uid);

}  // namespace artshow::dao
