#include "host/shared_port.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <future>
#include <string_view>

#include <grpcpp/server_posix.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace artshow::host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every HTTP/2 connection opens with "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"; no
// HTTP/1.1 method is called PRI.
constexpr std::string_view kPrefaceStart = "PRI";
// How long to wait before looking again at a client that has sent only part
// of that.
constexpr std::chrono::milliseconds kSniffPause{5};
// How long a failed accept waits before the next.
constexpr std::chrono::milliseconds kAcceptPause{50};

}  // namespace

SharedPort::SharedPort() : acceptor_(io_) {}

Result<std::unique_ptr<SharedPort>> SharedPort::Open(const std::string& host, int port) {
  std::unique_ptr<SharedPort> shared(new SharedPort());
  std::string bare = host.empty() ? std::string("0.0.0.0") : host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  const std::string where = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bare, ec);
  if (ec) return Fail("cannot listen on " + where + ": " + ec.message());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  shared->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) shared->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) shared->acceptor_.bind(endpoint, ec);
  if (!ec) shared->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen on " + where + ": " + ec.message());
  shared->port_ = shared->acceptor_.local_endpoint().port();
  return shared;
}

SharedPort::~SharedPort() { Stop(); }

void SharedPort::Start(grpc::Server& grpc_server, TripleHttp& http) {
  grpc_server_ = &grpc_server;
  http_ = &http;
  Run();
}

void SharedPort::StartTls(TripleHttp& http, std::shared_ptr<TlsContexts> contexts) {
  tls_ = std::move(contexts);
  http_ = &http;
  Run();
}

void SharedPort::Run() {
  Accept();
  thread_ = std::thread([this] {
    // Runs until Stop(): an idle listener has nothing else to keep it going.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

void SharedPort::Accept() {
  if (!acceptor_.is_open()) return;  // closed while a pause ran
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;  // no longer accepting
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls_) {
        http_->ServeTls(std::move(socket), tls_->Current());
        return Accept();
      }
      auto accepted = std::make_shared<Accepted>(std::move(socket), io_);
      // A client that says nothing is not waited for beyond the idle timeout.
      accepted->silence.expires_after(http_->limits().idle_timeout);
      accepted->silence.async_wait([accepted](boost::system::error_code ec) {
        if (ec) return;  // handed on
        boost::system::error_code ignored;
        accepted->socket.close(ignored);
      });
      Sniff(accepted);
    } else {
      // Out of descriptors, say: accepting again at once would spin until
      // some are free.
      auto pause = std::make_shared<asio::steady_timer>(io_, kAcceptPause);
      pause->async_wait([this, pause](boost::system::error_code) { Accept(); });
      return;
    }
    Accept();
  });
}

void SharedPort::Sniff(std::shared_ptr<Accepted> accepted) {
  accepted->socket.async_wait(tcp::socket::wait_read, [this, accepted](boost::system::error_code ec) {
    if (ec) return;  // closed
    char first[kPrefaceStart.size()];
    const ssize_t seen = ::recv(accepted->socket.native_handle(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (seen == 0 || (seen < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      accepted->silence.cancel();
      return;  // the client has gone
    }
    const std::string_view start(first, seen > 0 ? static_cast<std::size_t>(seen) : 0);
    if (start.size() == kPrefaceStart.size() || !kPrefaceStart.starts_with(start)) {
      accepted->silence.cancel();
      Hand(accepted->socket, start == kPrefaceStart);
      return;
    }
    // Part of the preface so far (or nothing after all): look again shortly,
    // as the socket stays readable meanwhile.
    auto pause = std::make_shared<asio::steady_timer>(io_, kSniffPause);
    pause->async_wait([this, accepted, pause](boost::system::error_code) { Sniff(accepted); });
  });
}

void SharedPort::Hand(tcp::socket& socket, bool http2) {
  if (!http2) {
    http_->Serve(std::move(socket));
    return;
  }
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return;
  // gRPC's endpoint reads and writes without blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(grpc_server_, fd);
}

void SharedPort::StopAccepting() {
  if (!thread_.joinable()) return;
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

void SharedPort::Stop() {
  if (!thread_.joinable()) return;
  StopAccepting();
  // Replies already posted run before this.
  std::promise<void> drained;
  asio::post(io_, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  io_.stop();
  thread_.join();
}

}  // namespace artshow::host
