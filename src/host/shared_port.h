#pragma once
// One port for HTTP/2 and HTTP/1.1, as Triple serves them: the listener
// accepts, looks at the first bytes a client sends without taking them, and
// hands a connection that opens with the HTTP/2 preface to gRPC (which reads
// it from its first byte) and any other to Triple's HTTP/1.1 access.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <grpcpp/grpcpp.h>

#include "common/error.h"
#include "host/connection_limit.h"
#include "host/tls.h"
#include "host/triple_http.h"

namespace artshow::host {

class SharedPort {
 public:
  // Binds `host`:`port` (port 0: a free one); a failure names the address.
  static Result<std::unique_ptr<SharedPort>> Open(const std::string& host, int port);
  ~SharedPort();
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;

  int port() const { return port_; }

  // Starts accepting: HTTP/2 connections go to `grpc_server`, others to
  // `http`; both must outlive Stop(). A connection that has not shown its
  // protocol within `preface_timeout` is closed; beyond `connections`'
  // limit a connection is closed as it is accepted.
  void Start(grpc::Server& grpc_server, TripleHttp& http, std::shared_ptr<ConnectionLimit> connections,
             std::chrono::milliseconds preface_timeout);

  // Starts accepting Triple's HTTP/1.1 over TLS only: every connection
  // begins with a TLS handshake with the current context of `contexts`.
  void StartTls(TripleHttp& http, std::shared_ptr<TlsContexts> contexts, std::shared_ptr<ConnectionLimit> connections);

  // Accepts no more connections; connections already handed on stay.
  void StopAccepting();

  // Ends the HTTP/1.1 connections once the replies already handed to them
  // are on their way, and joins the listener's thread.
  void Stop();

 private:
  SharedPort();
  // A connection whose first bytes are still awaited, the timer that closes
  // it if they do not come, and its place under the listener's limit.
  struct Accepted {
    Accepted(boost::asio::ip::tcp::socket socket, boost::asio::io_context& io, ConnectionLimit::Lease lease)
        : socket(std::move(socket)), silence(io), lease(std::move(lease)) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer silence;
    ConnectionLimit::Lease lease;
    std::size_t seen = 0;  // bytes of the preface seen so far: woken only once there are more
  };

  // Accepts on the listener's own thread.
  void Run();
  void Accept();
  // After a failed accept: out of descriptors, say, accepting again at once
  // would spin until some are free.
  void PauseAccepting();
  void Serve(boost::asio::ip::tcp::socket socket, ConnectionLimit::Lease lease);
  void Sniff(std::shared_ptr<Accepted> accepted);
  void Hand(Accepted& accepted, bool http2);

  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  grpc::Server* grpc_server_ = nullptr;
  TripleHttp* http_ = nullptr;
  std::shared_ptr<TlsContexts> tls_;  // set: every connection is TLS HTTP/1.1
  std::shared_ptr<ConnectionLimit> connections_;
  std::chrono::milliseconds preface_timeout_{10'000};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace artshow::host
