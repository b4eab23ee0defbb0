#pragma once
// Triple's unary calls over plain HTTP/1.1: `POST /ArtShow.ArtShow/<Method>`
// with a JSON body (the contract's JSON names) or the binary message
// (`application/proto`), answered `200` with the same content type, or with
// the protocol's error form: a JSON body {"status": <gRPC code>, "message":
// ...} under the HTTP status the Triple mapping gives the code.
//
// Each call is handed to the dispatch as a gRPC call is, so that checks,
// limits, admission, budget, metrics and logs are the same; only reading the
// request and writing the reply are this file's. The Triple headers stand for
// the gRPC metadata: `TRI-Service-Timeout` (milliseconds) for the deadline,
// every other header (`TRI-Service-Group`, `TRI-Service-Version`, ...) as an
// attachment of the call.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <grpcpp/grpcpp.h>

#include "common/limits.h"
#include "host/connection_limit.h"

namespace artshow::host {

class DispatchService;

struct TripleHttpLimits {
  // Request bodies beyond this are refused (the gRPC receive limit).
  std::size_t max_request_bytes = kDefaultMaxMessageBytes;
  // A connection that sends no complete request for this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A reply the client does not take within this is abandoned, and the
  // connection with it: it holds the reply's memory and a descriptor.
  std::chrono::milliseconds write_timeout{30'000};
  // A TLS handshake that has not ended within this is abandoned.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
};

// The HTTP status the Triple mapping gives a gRPC status code.
int HttpStatusOf(grpc::StatusCode code);

// The protocol's error body: {"status":<code>,"message":"..."}.
std::string ErrorBody(const grpc::Status& status);

class TripleHttp {
 public:
  // `dispatch` must outlive every connection served.
  TripleHttp(DispatchService& dispatch, TripleHttpLimits limits) : dispatch_(dispatch), limits_(limits) {}

  // Serves the requests of `socket` in turn, on the socket's executor, for
  // as long as the client keeps the connection; `lease` counts it meanwhile.
  void Serve(boost::asio::ip::tcp::socket socket, ConnectionLimit::Lease lease);
  // The same over TLS with `tls`, after the handshake.
  void ServeTls(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
                ConnectionLimit::Lease lease);

  DispatchService& dispatch() const { return dispatch_; }
  const TripleHttpLimits& limits() const { return limits_; }

 private:
  DispatchService& dispatch_;
  const TripleHttpLimits limits_;
};

}  // namespace artshow::host
