#pragma once
// The methods that can run on the event loop instead of a worker: each is a
// coroutine that waits on the database without holding a thread. Served
// only when `dubbo.protocols.<id>.async-reads` is true; the others always
// run on the workers.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "host/service_base.h"
#include "pb/artshow.pb.h"

namespace artshow::host {

class AsyncReadServiceBase {
 public:
  virtual ~AsyncReadServiceBase() = default;

  virtual boost::asio::awaitable<Result<::ArtShow::ShowArtworkDetailRes>> ShowArtworkInfo(
      const CallContext&, ::ArtShow::ArtworkDetailReq&) = 0;
  virtual boost::asio::awaitable<Result<::ArtShow::ShowStatusRes>> QueryShowStatus(const CallContext&,
                                                                                   ::ArtShow::ShowStatusReq&) = 0;
};

}  // namespace artshow::host
