#pragma once
// The operations of the event-loop path: those of service/art_show.h of the
// same names, reading through a db::AsyncPool. Same replies, same failures.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "pb/artshow.pb.h"

namespace artshow::db {
class AsyncPool;
}  // namespace artshow::db

namespace artshow::service {

boost::asio::awaitable<Result<::ArtShow::ShowArtworkDetailRes>> ShowArtworkInfo(db::AsyncPool& pool,
                                                                                const ::ArtShow::ArtworkDetailReq& req);

boost::asio::awaitable<Result<::ArtShow::ShowStatusRes>> QueryShowStatus(db::AsyncPool& pool,
                                                                         const ::ArtShow::ShowStatusReq& req);

}  // namespace artshow::service
