#pragma once
// The provider of the event-loop path: ShowArtworkInfo and QueryShowStatus
// with the request checks and failure texts of ArtShowProvider, reading
// through the asynchronous pool it is given.
#include "controller/request_checks.h"
#include "host/async_service.h"

namespace artshow::db {
class AsyncPool;  // the provider hands it to the service, and knows no more of it
}  // namespace artshow::db

namespace artshow::controller {

class AsyncReadProvider final : public host::AsyncReadServiceBase {
 public:
  AsyncReadProvider(db::AsyncPool& pool, RequestLimits limits) : pool_(pool), limits_(limits) {}

  boost::asio::awaitable<Result<::ArtShow::ShowArtworkDetailRes>> ShowArtworkInfo(
      const host::CallContext&, ::ArtShow::ArtworkDetailReq& req) override;
  boost::asio::awaitable<Result<::ArtShow::ShowStatusRes>> QueryShowStatus(const host::CallContext&,
                                                                           ::ArtShow::ShowStatusReq& req) override;

 private:
  db::AsyncPool& pool_;
  const RequestLimits limits_;
};

}  // namespace artshow::controller
