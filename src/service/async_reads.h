#pragma once
// The operations of the event-loop path: those of service/art_show.h of the
// same names, reading through a db::AsyncPool. Same rows, same failures.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/art_show.h"
#include "model/artwork_price.h"

namespace artshow::db {
class AsyncPool;
}  // namespace artshow::db

namespace artshow::service {

boost::asio::awaitable<Result<std::vector<model::ArtworkPrice>>> ShowArtworkInfo(db::AsyncPool& pool,
                                                                                 const std::string& show_uid);

boost::asio::awaitable<Result<std::vector<model::ArtShowRes>>> QueryShowStatus(
    db::AsyncPool& pool, const std::vector<std::string>& show_uids);

}  // namespace artshow::service
